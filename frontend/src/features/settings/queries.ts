import { useMutation, useQuery } from "@tanstack/react-query";
import { toast } from "sonner";
import { CommandError, errorText, invokeCommand } from "@/lib/command";
import { shellInvoke } from "@/lib/ipc";
import { queryKeys } from "@/lib/query-keys";
import type { UpdateCheckResult } from "@/lib/types";

export const updateCheckStaleMs = 900_000;

export const productLinks = {
  website: "https://quillmesh.dev",
  source: "https://github.com/quillmesh/quillmesh",
};

export function useUpdateCheck(enabled: boolean) {
  return useQuery({
    queryKey: queryKeys.updateCheck,
    queryFn: () => invokeCommand<UpdateCheckResult>("check_for_updates"),
    staleTime: updateCheckStaleMs,
    enabled,
  });
}

export function useAppVersion() {
  return useQuery({
    queryKey: queryKeys.appVersion,
    queryFn: async () => {
      const version = await shellInvoke("plugin:app|version");
      if (typeof version !== "string") throw new CommandError("INVALID-RESPONSE", "plugin:app|version returned no data");
      return version;
    },
    staleTime: Number.POSITIVE_INFINITY,
  });
}

export function useInstallUpdate() {
  return useMutation({
    mutationFn: () => invokeCommand("update_app"),
    onError: (error) => {
      toast.error("Could not install update", { description: errorText(error) });
    },
  });
}

/// Opens a link with the system's default handler.
export async function openExternalLink(url: string): Promise<void> {
  try {
    await shellInvoke("plugin:shell|open", { path: url });
  } catch (error) {
    toast.error("Could not open link", { description: errorText(error) });
  }
}
