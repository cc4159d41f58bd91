import { Pencil, Trash2 } from "lucide-react";
import { useState } from "react";
import { CodeBlock } from "@/components/shared/code-block";
import { ConfirmDialog } from "@/components/shared/confirm-dialog";
import { DetailRow, DetailsPanel } from "@/components/shared/details-panel";
import { ErrorBlock } from "@/components/shared/error-block";
import { LoadingRow } from "@/components/shared/loading-row";
import { Badge } from "@/components/ui/badge";
import { IconButton } from "@/components/ui/icon-button";
import { List } from "@/components/ui/list";
import { errorText } from "@/lib/command";
import { formatTimestamp } from "@/lib/format";
import { useUiStore } from "@/store/ui-store";
import { itemCount } from "./discovered";
import { DiscoveredSummary } from "./discovered-summary";
import { useRemoveServer, useServers } from "./queries";

export function ServerView({ id }: { id: string }) {
  const servers = useServers();
  const select = useUiStore((state) => state.select);
  const closeDetails = useUiStore((state) => state.closeDetails);
  const remove = useRemoveServer();
  const [confirming, setConfirming] = useState(false);

  if (servers.isPending) {
    return (
      <DetailsPanel title="Server" loading>
        <LoadingRow label="Loading server…" />
      </DetailsPanel>
    );
  }
  if (servers.isError) {
    return (
      <DetailsPanel title="Server">
        <ErrorBlock message={errorText(servers.error)} />
      </DetailsPanel>
    );
  }
  const server = servers.data.find((candidate) => candidate.id === id);
  if (!server) {
    return (
      <DetailsPanel title="Server">
        <ErrorBlock message="This server no longer exists." onRetry={closeDetails} />
      </DetailsPanel>
    );
  }

  const envNames = server.env ? Object.keys(server.env) : [];

  return (
    <DetailsPanel
      title={<bdi>{server.name}</bdi>}
      description={server.description ? <span dir="auto">{server.description}</span> : null}
      actions={
        <>
          <IconButton
            label={`Edit ${server.name}`}
            icon={Pencil}
            onClick={() => select({ kind: "server", mode: "edit", id: server.id })}
          />
          <IconButton label={`Remove ${server.name}`} icon={Trash2} onClick={() => setConfirming(true)} />
        </>
      }
    >
      <dl>
        <DetailRow label="Transport">
          <Badge variant="secondary">{server.transport.toUpperCase()}</Badge>
        </DetailRow>
        {server.command ? (
          <DetailRow label="Command">
            <CodeBlock>{server.command}</CodeBlock>
          </DetailRow>
        ) : null}
        {server.url ? (
          <DetailRow label="URL">
            <CodeBlock>{server.url}</CodeBlock>
          </DetailRow>
        ) : null}
        {envNames.length > 0 ? (
          <DetailRow label="Environment">
            <List className="flex flex-col items-start gap-1">
              {envNames.map((name) => (
                <li key={name} className="rounded bg-muted px-1.5 py-0.5 font-mono text-xs">
                  <bdi>{name}</bdi>
                </li>
              ))}
            </List>
          </DetailRow>
        ) : null}
        <DetailRow label="Created">{formatTimestamp(server.createdAt)}</DetailRow>
        <DetailRow label="Updated">{formatTimestamp(server.updatedAt)}</DetailRow>
      </dl>
      <section aria-labelledby="discovered-heading" className="mt-6 flex flex-col gap-3">
        <h3 id="discovered-heading" className="flex items-center gap-2 text-sm font-semibold">
          Discovered capabilities
          <Badge variant="outline">{itemCount(server.discovered)}</Badge>
        </h3>
        <DiscoveredSummary discovered={server.discovered} />
      </section>
      <ConfirmDialog
        open={confirming}
        onOpenChange={setConfirming}
        title="Remove server?"
        description={
          <>
            <bdi>{server.name}</bdi> will be removed from QuillMesh. This cannot be undone.
          </>
        }
        confirmLabel="Remove server"
        pending={remove.isPending}
        onConfirm={async () => {
          await remove.mutateAsync({ id: server.id, name: server.name });
          closeDetails();
        }}
      />
    </DetailsPanel>
  );
}
