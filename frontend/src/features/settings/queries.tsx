import { queryOptions, useMutation, useQuery } from "@tanstack/react-query";
import { toast } from "sonner";
import { CommandError, errorText, invokeCommand } from "@/lib/command";
import { pluginCall } from "@/lib/ipc";
import { queryKeys } from "@/lib/query-keys";

export const updateCheckStaleMs = 900_000;

export const productLinks = {
  website: "https://quillmesh.dev",
  source: "https://github.com/quillmesh/quillmesh",
};

/// The update check: the dialog enables it by the start-up preference; the
/// settings only read it and fetch it by hand.
export const updateCheckQuery = queryOptions({
  queryKey: queryKeys.updateCheck,
  queryFn: () => invokeCommand("check_for_updates"),
  staleTime: updateCheckStaleMs,
});

/// The program's version, from the shell's own facility (a plain text, not
/// an envelope).
export const appVersionQuery = queryOptions({
  queryKey: queryKeys.appVersion,
  queryFn: async () => {
    const version = await pluginCall("plugin:app|version");
    if (typeof version !== "string") throw new CommandError("INVALID-RESPONSE", "plugin:app|version returned no data");
    return version;
  },
  staleTime: Number.POSITIVE_INFINITY,
});

export function useUpdateCheck(enabled: boolean) {
  return useQuery({ ...updateCheckQuery, enabled });
}

export function useAppVersion() {
  return useQuery(appVersionQuery);
}

export function useInstallUpdate() {
  return useMutation({
    mutationFn: () => invokeCommand("update_app"),
    onError: (error) => {
      toast.error("Could not install update", { description: <bdi>{errorText(error)}</bdi> });
    },
  });
}

/// Opens a link with the system's default handler.
export async function openExternalLink(url: string): Promise<void> {
  try {
    await pluginCall("plugin:shell|open", { path: url });
  } catch (error) {
    toast.error("Could not open link", { description: <bdi>{errorText(error)}</bdi> });
  }
}
