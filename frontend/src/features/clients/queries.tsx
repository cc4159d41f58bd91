import { queryOptions, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { toast } from "sonner";
import { errorText, invokeCommand } from "@/lib/command";
import { freshMs } from "@/lib/freshness";
import { queryKeys } from "@/lib/query-keys";
import type { ClientRecord } from "@/lib/schemas";

async function scanClients(): Promise<ClientRecord[]> {
  return (await invokeCommand("scan_clients")).clients;
}

/// The client list; every read of it is a scan.
export const clientsQuery = queryOptions({ queryKey: queryKeys.clients, queryFn: scanClients });

/// The ids of a client's servers. The key begins with the list's, so
/// invalidating the list invalidates every association too. One is kept
/// per client viewed, so it goes once no screen has shown it for as long as
/// it would stay fresh.
export function clientServersQuery(clientId: string) {
  return queryOptions({
    queryKey: queryKeys.clientServers(clientId),
    queryFn: async () => (await invokeCommand("get_client_server_ids", { id: clientId })).serverIds,
    gcTime: freshMs,
  });
}

export function useClients() {
  return useQuery(clientsQuery);
}

export function useClientServerIds(clientId: string | undefined) {
  return useQuery({ ...clientServersQuery(clientId ?? ""), enabled: Boolean(clientId) });
}

export function clientsFoundText(count: number): string {
  return `${count} ${count === 1 ? "client" : "clients"} found`;
}

// Mutations call the commands only; what follows (lists read again, toasts)
// is in onSuccess, onError and onSettled, which mutateAsync waits for.

export function useScanClients() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: scanClients,
    onSuccess: (clients) => {
      queryClient.setQueryData(clientsQuery.queryKey, clients);
      toast.success("Client scan complete", { description: clientsFoundText(clients.length) });
    },
    onError: (error) => {
      toast.error("Could not scan clients", { description: <bdi>{errorText(error)}</bdi> });
    },
  });
}

export function isConfigured(client: ClientRecord): boolean {
  return client.status.toLowerCase() === "configured";
}

export function useConnectorAction() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async ({ client, install }: { client: ClientRecord; install: boolean }) => {
      await invokeCommand(install ? "install_connector" : "uninstall_connector", { id: client.id });
    },
    onSuccess: async (_nothing, { client, install }) => {
      await queryClient.invalidateQueries({ queryKey: clientsQuery.queryKey });
      toast.success(install ? "Connector installed" : "Connector uninstalled", { description: <bdi>{client.name}</bdi> });
    },
    onError: (error, { install }) => {
      toast.error(install ? "Could not install connector" : "Could not uninstall connector", {
        description: <bdi>{errorText(error)}</bdi>,
      });
    },
  });
}

export function useRemoveClient() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async (client: ClientRecord) => {
      await invokeCommand("remove_client", { id: client.id });
    },
    onSuccess: async (_nothing, client) => {
      await queryClient.invalidateQueries({ queryKey: clientsQuery.queryKey });
      queryClient.removeQueries({ queryKey: clientServersQuery(client.id).queryKey, exact: true });
      toast.success("Client removed", { description: <bdi>{client.name}</bdi> });
    },
    onError: (error) => {
      toast.error("Could not remove client", { description: <bdi>{errorText(error)}</bdi> });
    },
  });
}

/// Saves the name, then (only when that succeeded) the chosen servers; both
/// lists are read again whatever the outcome, before the call settles.
export function useSaveClient() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async ({ id, name, serverIds }: { id: string; name: string; serverIds: string[] }) => {
      await invokeCommand("update_client", { id, form: { name } });
      await invokeCommand("set_client_server_ids", { request: { clientId: id, serverIds } });
    },
    onSuccess: (_nothing, { name }) => {
      toast.success("Client updated", { description: <bdi>{name}</bdi> });
    },
    onError: (error) => {
      toast.error("Could not update client", { description: <bdi>{errorText(error)}</bdi> });
    },
    // The list's key is a prefix of the association's: one call reads both again.
    onSettled: () => queryClient.invalidateQueries({ queryKey: clientsQuery.queryKey }),
  });
}

/// Stands in for a client that the list does not hold, so that the views'
/// actions always have a record; the views show a notice instead of it.
export function placeholderClient(id: string): ClientRecord {
  return { id, name: "Unknown client", status: "Error", configPath: "", createdAt: 0, updatedAt: 0 };
}
