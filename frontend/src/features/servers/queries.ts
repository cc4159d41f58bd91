import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { toast } from "sonner";
import { CommandError, errorText, invokeCommand, listOf } from "@/lib/command";
import { queryKeys } from "@/lib/query-keys";
import type { DiscoveredOnServer, ServerFormData, ServerRecord, ServerTemplate } from "@/lib/types";
import { itemCount, normaliseDiscovered } from "./discovered";

export function useServers() {
  return useQuery({
    queryKey: queryKeys.servers,
    queryFn: async () => {
      const data = await invokeCommand<{ servers?: unknown }>("get_servers");
      return listOf<ServerRecord>("get_servers", data.servers);
    },
  });
}

export function useServerTemplates(enabled = true) {
  return useQuery({
    queryKey: queryKeys.serverTemplates,
    queryFn: async () => {
      const data = await invokeCommand<{ templates?: unknown }>("get_server_templates");
      return listOf<ServerTemplate>("get_server_templates", data.templates);
    },
    staleTime: Number.POSITIVE_INFINITY,
    enabled,
  });
}

export function useSaveServer() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async ({ id, form }: { id?: string; form: ServerFormData }) => {
      const data = await invokeCommand<{ id?: unknown }>("save_server", { request: { id, form } });
      await queryClient.invalidateQueries({ queryKey: queryKeys.servers });
      toast.success(id === undefined ? "Server added" : "Server updated", { description: form.name });
      return typeof data.id === "string" ? data.id : (id ?? "");
    },
  });
}

export function useRemoveServer() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async (server: { id: string; name: string }) => {
      await invokeCommand("remove_server", { id: server.id });
      await queryClient.invalidateQueries({ queryKey: queryKeys.servers });
      toast.success("Server removed", { description: server.name });
    },
    onError: (error) => {
      toast.error("Could not remove server", { description: errorText(error) });
    },
  });
}

export function useDiscoverServer() {
  return useMutation({
    mutationFn: async (form: ServerFormData) => {
      const data = await invokeCommand<{ discovered?: unknown }>("discover_resources", { request: { form } });
      if (data.discovered === null || typeof data.discovered !== "object") {
        throw new CommandError("INVALID-RESPONSE", "discover_resources returned no data");
      }
      const discovered: DiscoveredOnServer = normaliseDiscovered(data.discovered);
      toast.success("Discovery complete", { description: `${itemCount(discovered)} resources found` });
      return discovered;
    },
  });
}
