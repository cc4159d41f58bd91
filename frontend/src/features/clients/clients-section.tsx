import { Cable, ChevronRight, RefreshCw } from "lucide-react";
import { StatusDot } from "@/components/shared/status-dot";
import { ErrorBlock } from "@/components/shared/error-block";
import { LoadingRow } from "@/components/shared/loading-row";
import { Button } from "@/components/ui/button";
import { Collapsible, CollapsibleContent, CollapsibleTrigger } from "@/components/ui/collapsible";
import { cn } from "@/lib/cn";
import { useUiStore } from "@/store/ui-store";
import { useClients, useScanClients } from "./queries";

export function ClientsSection() {
  const expanded = useUiStore((state) => state.clientsExpanded);
  const setExpanded = useUiStore((state) => state.setClientsExpanded);
  const selection = useUiStore((state) => state.selection);
  const select = useUiStore((state) => state.select);
  const clients = useClients();
  const scan = useScanClients();
  const selectedId = selection.kind === "client" ? selection.id : undefined;

  return (
    <Collapsible open={expanded} onOpenChange={setExpanded}>
      <div className="flex items-center gap-1">
        <CollapsibleTrigger asChild>
          <Button variant="ghost" size="sm" className="flex-1 justify-start px-2">
            <ChevronRight aria-hidden="true" className={cn("transition-transform duration-200", expanded && "rotate-90")} />
            <Cable aria-hidden="true" />
            <span>Clients</span>
            <span className="ml-auto text-sm text-muted-foreground tabular-nums">{clients.data?.length ?? 0}</span>
          </Button>
        </CollapsibleTrigger>
        <Button
          variant="ghost"
          size="icon-sm"
          aria-label="Scan for clients"
          title="Scan for clients"
          disabled={scan.isPending}
          onClick={() => scan.mutate()}
        >
          <RefreshCw aria-hidden="true" className={cn(scan.isPending && "animate-spin")} />
        </Button>
      </div>
      <CollapsibleContent className="pl-6">
        {clients.isPending ? (
          <LoadingRow label="Scanning…" />
        ) : clients.isError ? (
          <ErrorBlock message="Clients unavailable" onRetry={() => void clients.refetch()} />
        ) : clients.data.length === 0 ? (
          <p className="px-2 py-2 text-sm text-muted-foreground">No clients detected</p>
        ) : (
          <ul className="flex flex-col">
            {clients.data.map((client) => {
              const current = client.id === selectedId;
              return (
                <li key={client.id}>
                  <Button
                    variant="ghost"
                    aria-current={current ? "true" : undefined}
                    className={cn(
                      "h-8 w-full justify-start px-2 font-normal",
                      current && "bg-sidebar-accent text-sidebar-accent-foreground",
                    )}
                    onClick={() => select({ kind: "client", mode: "view", id: client.id })}
                  >
                    <StatusDot status={client.status} showLabel={false} />
                    <span className="truncate">{client.name}</span>
                  </Button>
                </li>
              );
            })}
          </ul>
        )}
      </CollapsibleContent>
    </Collapsible>
  );
}
