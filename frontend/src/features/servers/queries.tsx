import { queryOptions, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { toast } from "sonner";
import { errorText, invokeCommand } from "@/lib/command";
import { queryKeys } from "@/lib/query-keys";
import type { ServerFormData } from "@/lib/schemas";
import { itemCount } from "./discovered";

/// The servers list, shared by the sidebar, the summary card, the server
/// views and forms and the client screens.
export const serversQuery = queryOptions({
  queryKey: queryKeys.servers,
  queryFn: async () => (await invokeCommand("get_servers")).servers,
});

/// The server templates: read once per run of the interface.
export const serverTemplatesQuery = queryOptions({
  queryKey: queryKeys.serverTemplates,
  queryFn: async () => (await invokeCommand("get_server_templates")).templates,
  staleTime: Number.POSITIVE_INFINITY,
});

export function useServers() {
  return useQuery(serversQuery);
}

export function useServerTemplates(enabled = true) {
  return useQuery({ ...serverTemplatesQuery, enabled });
}

// Mutations call the command only; what follows a success or a failure (the
// list read again, the toast) is in their onSuccess and onError, which the
// caller's mutateAsync waits for.

/// Saves a server; resolves with the saved server's id once the list has
/// been read again.
export function useSaveServer() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async ({ id, form }: { id?: string; form: ServerFormData }) =>
      (await invokeCommand("save_server", { request: { id, form } })).id,
    onSuccess: async (_saved, { id, form }) => {
      await queryClient.invalidateQueries({ queryKey: serversQuery.queryKey });
      toast.success(id === undefined ? "Server added" : "Server updated", { description: <bdi>{form.name}</bdi> });
    },
    onError: (error, { id }) => {
      toast.error(id === undefined ? "Could not add server" : "Could not update server", {
        description: <bdi>{errorText(error)}</bdi>,
      });
    },
  });
}

export function useRemoveServer() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async (server: { id: string; name: string }) => {
      await invokeCommand("remove_server", { id: server.id });
    },
    onSuccess: async (_nothing, server) => {
      await queryClient.invalidateQueries({ queryKey: serversQuery.queryKey });
      toast.success("Server removed", { description: <bdi>{server.name}</bdi> });
    },
    onError: (error) => {
      toast.error("Could not remove server", { description: <bdi>{errorText(error)}</bdi> });
    },
  });
}

export function useDiscoverServer() {
  return useMutation({
    mutationFn: async (form: ServerFormData) => (await invokeCommand("discover_resources", { request: { form } })).discovered,
    onSuccess: (discovered) => {
      toast.success("Discovery complete", { description: `${itemCount(discovered)} resources found` });
    },
    onError: (error) => {
      toast.error("Could not discover server capabilities", { description: <bdi>{errorText(error)}</bdi> });
    },
  });
}
