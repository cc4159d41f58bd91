import { Pencil, Plug, PlugZap, Trash2 } from "lucide-react";
import { useState } from "react";
import { CodeBlock } from "@/components/shared/code-block";
import { ConfirmDialog } from "@/components/shared/confirm-dialog";
import { DetailRow, DetailsPanel } from "@/components/shared/details-panel";
import { ErrorBlock } from "@/components/shared/error-block";
import { LoadingRow } from "@/components/shared/loading-row";
import { StatusDot } from "@/components/shared/status-dot";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { IconButton } from "@/components/ui/icon-button";
import { List } from "@/components/ui/list";
import { errorText } from "@/lib/command";
import { formatTimestamp } from "@/lib/format";
import { useUiStore } from "@/store/ui-store";
import { useServers } from "../servers/queries";
import { isConfigured, placeholderClient, useClients, useClientServerIds, useConnectorAction, useRemoveClient } from "./queries";

function AssociatedServers({ clientId }: { clientId: string }) {
  const associations = useClientServerIds(clientId);
  const servers = useServers();
  const pending = associations.isPending || servers.isPending;
  const ids = associations.data ?? [];
  const listed = servers.isError ? [] : (servers.data ?? []);
  const associated = listed.filter((server) => ids.includes(server.id));

  return (
    <section aria-labelledby="client-servers-heading" className="mt-6 flex flex-col gap-3">
      <h3 id="client-servers-heading" className="flex items-center gap-2 text-sm font-semibold">
        Associated servers
        <Badge variant="outline">{associated.length}</Badge>
      </h3>
      {pending && !associations.isError ? (
        <LoadingRow label="Loading associations…" />
      ) : associations.isError ? (
        <ErrorBlock message={errorText(associations.error)} />
      ) : associated.length === 0 ? (
        <p className="rounded-md border border-dashed px-3 py-4 text-center text-sm text-muted-foreground">
          No servers are associated with this client.
        </p>
      ) : (
        <List className="flex flex-wrap gap-2">
          {associated.map((server) => (
            <li key={server.id}>
              <Badge variant="secondary">
                <bdi>{server.name}</bdi>
              </Badge>
            </li>
          ))}
        </List>
      )}
    </section>
  );
}

export function ClientView({ id }: { id: string }) {
  const clients = useClients();
  const select = useUiStore((state) => state.select);
  const closeDetails = useUiStore((state) => state.closeDetails);
  const connector = useConnectorAction();
  const remove = useRemoveClient();
  const [confirming, setConfirming] = useState(false);
  const found = clients.data?.find((candidate) => candidate.id === id);
  const client = found ?? placeholderClient(id);

  if (clients.isPending) {
    return (
      <DetailsPanel title="Client" loading>
        <LoadingRow label="Loading client…" />
      </DetailsPanel>
    );
  }
  if (clients.isError) {
    return (
      <DetailsPanel title="Client">
        <ErrorBlock message={errorText(clients.error)} />
      </DetailsPanel>
    );
  }
  if (!found) {
    return (
      <DetailsPanel title="Client">
        <ErrorBlock message="This client is no longer available." onRetry={closeDetails} />
      </DetailsPanel>
    );
  }

  const configured = isConfigured(client);
  return (
    <DetailsPanel
      title={<bdi>{client.name}</bdi>}
      description="Detected MCP client"
      actions={
        <>
          <IconButton
            label={`Edit ${client.name}`}
            icon={Pencil}
            onClick={() => select({ kind: "client", mode: "edit", id: client.id })}
          />
          <IconButton label={`Remove ${client.name}`} icon={Trash2} onClick={() => setConfirming(true)} />
        </>
      }
      footer={
        <Button busy={connector.isPending} onClick={() => connector.mutate({ client, install: !configured })}>
          {configured ? <PlugZap aria-hidden="true" /> : <Plug aria-hidden="true" />}
          {configured ? "Uninstall connector" : "Install connector"}
        </Button>
      }
    >
      <dl>
        <DetailRow label="Status">
          <StatusDot status={client.status} />
        </DetailRow>
        <DetailRow label="Configuration path">
          <CodeBlock>{client.configPath}</CodeBlock>
        </DetailRow>
        <DetailRow label="Created">{formatTimestamp(client.createdAt)}</DetailRow>
        <DetailRow label="Updated">{formatTimestamp(client.updatedAt)}</DetailRow>
      </dl>
      <AssociatedServers clientId={client.id} />
      <ConfirmDialog
        open={confirming}
        onOpenChange={setConfirming}
        title="Remove client?"
        description={
          <>
            <bdi>{client.name}</bdi> will be removed from QuillMesh. Its application configuration will not be deleted.
          </>
        }
        confirmLabel="Remove client"
        pending={remove.isPending}
        onConfirm={async () => {
          await remove.mutateAsync(client);
          closeDetails();
        }}
      />
    </DetailsPanel>
  );
}
