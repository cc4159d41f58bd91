import { Cable, RefreshCw } from "lucide-react";
import { StatusDot } from "@/components/shared/status-dot";
import { IconButton } from "@/components/ui/icon-button";
import { cn } from "@/lib/cn";
import type { ClientRecord } from "@/lib/schemas";
import { useUiStore } from "@/store/ui-store";
import { SidebarSection } from "@/components/shared/sidebar-section";
import { useClients, useScanClients } from "./queries";

const clientMarker = (client: ClientRecord) => <StatusDot status={client.status} showLabel={false} />;

export function ClientsSection() {
  const expanded = useUiStore((state) => state.clientsExpanded);
  const setExpanded = useUiStore((state) => state.setClientsExpanded);
  const selection = useUiStore((state) => state.selection);
  const select = useUiStore((state) => state.select);
  const clients = useClients();
  const scan = useScanClients();

  return (
    <SidebarSection
      label="Clients"
      icon={Cable}
      expanded={expanded}
      onExpandedChange={setExpanded}
      action={
        <IconButton
          label="Scan for clients"
          icon={RefreshCw}
          iconClassName={cn(scan.isPending && "animate-spin")}
          busy={scan.isPending}
          onClick={() => scan.mutate()}
        />
      }
      list={clients}
      loadingLabel="Scanning…"
      unavailableText="Clients unavailable"
      emptyText="No clients detected"
      marker={clientMarker}
      currentId={selection.kind === "client" ? selection.id : undefined}
      onOpen={(client) => select({ kind: "client", mode: "view", id: client.id })}
    />
  );
}
