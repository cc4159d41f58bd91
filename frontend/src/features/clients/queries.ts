import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { toast } from "sonner";
import { errorText, invokeCommand, listOf } from "@/lib/command";
import { queryKeys } from "@/lib/query-keys";
import type { ClientRecord } from "@/lib/types";

export async function scanClients(): Promise<ClientRecord[]> {
  const data = await invokeCommand<{ clients?: unknown }>("scan_clients");
  return listOf<ClientRecord>("scan_clients", data.clients);
}

/// The client list; every read of it is a scan.
export function useClients() {
  return useQuery({ queryKey: queryKeys.clients, queryFn: scanClients });
}

export function useClientServerIds(clientId: string | undefined) {
  return useQuery({
    queryKey: queryKeys.clientServers(clientId ?? ""),
    queryFn: async () => {
      const data = await invokeCommand<{ serverIds?: unknown }>("get_client_server_ids", { id: clientId });
      return listOf<string>("get_client_server_ids", data.serverIds);
    },
    enabled: Boolean(clientId),
  });
}

export function clientsFoundText(count: number): string {
  return `${count} ${count === 1 ? "client" : "clients"} found`;
}

export function useScanClients() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: scanClients,
    onSuccess: (clients) => {
      queryClient.setQueryData(queryKeys.clients, clients);
      toast.success("Client scan complete", { description: clientsFoundText(clients.length) });
    },
    onError: (error) => {
      toast.error("Could not scan clients", { description: errorText(error) });
    },
  });
}

export function isConfigured(client: ClientRecord): boolean {
  return String(client.status).toLowerCase() === "configured";
}

export function useConnectorAction() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async ({ client, install }: { client: ClientRecord; install: boolean }) => {
      await invokeCommand(install ? "install_connector" : "uninstall_connector", { id: client.id });
      await queryClient.invalidateQueries({ queryKey: queryKeys.clients });
      toast.success(install ? "Connector installed" : "Connector uninstalled", { description: client.name });
    },
    onError: (error, { install }) => {
      toast.error(install ? "Could not install connector" : "Could not uninstall connector", {
        description: errorText(error),
      });
    },
  });
}

export function useRemoveClient() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async (client: ClientRecord) => {
      await invokeCommand("remove_client", { id: client.id });
      await queryClient.invalidateQueries({ queryKey: queryKeys.clients });
      queryClient.removeQueries({ queryKey: queryKeys.clientServers(client.id), exact: true });
      toast.success("Client removed", { description: client.name });
    },
    onError: (error) => {
      toast.error("Could not remove client", { description: errorText(error) });
    },
  });
}

/// Saves the name, then (only when that succeeded) the chosen servers; both
/// lists are read again whatever the outcome.
export function useSaveClient() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async ({ id, name, serverIds }: { id: string; name: string; serverIds: string[] }) => {
      try {
        await invokeCommand("update_client", { id, form: { name } });
        await invokeCommand("set_client_server_ids", { request: { clientId: id, serverIds } });
        toast.success("Client updated", { description: name });
      } finally {
        // The list's key is a prefix of the association's: one call reads both again.
        await queryClient.invalidateQueries({ queryKey: queryKeys.clients });
      }
    },
  });
}

/// Stands in for a client that the list does not hold, so that the views'
/// actions always have a record; the views show a notice instead of it.
export function placeholderClient(id: string): ClientRecord {
  return { id, name: "Unknown client", status: "Error", configPath: "", createdAt: 0, updatedAt: 0 };
}
