import { Box, ChevronRight, CirclePlus } from "lucide-react";
import { LoadingRow } from "@/components/shared/loading-row";
import { ErrorBlock } from "@/components/shared/error-block";
import { Button } from "@/components/ui/button";
import { Collapsible, CollapsibleContent, CollapsibleTrigger } from "@/components/ui/collapsible";
import { cn } from "@/lib/cn";
import { useUiStore } from "@/store/ui-store";
import { useServers } from "./queries";

export function ServersSection() {
  const expanded = useUiStore((state) => state.serversExpanded);
  const setExpanded = useUiStore((state) => state.setServersExpanded);
  const selection = useUiStore((state) => state.selection);
  const select = useUiStore((state) => state.select);
  const servers = useServers();
  const selectedId = selection.kind === "server" && selection.mode !== "create" ? selection.id : undefined;

  return (
    <Collapsible open={expanded} onOpenChange={setExpanded}>
      <div className="flex items-center gap-1">
        <CollapsibleTrigger asChild>
          <Button variant="ghost" size="sm" className="flex-1 justify-start px-2">
            <ChevronRight aria-hidden="true" className={cn("transition-transform duration-200", expanded && "rotate-90")} />
            <Box aria-hidden="true" />
            <span>Servers</span>
            <span className="ml-auto text-xs text-muted-foreground tabular-nums">{servers.data?.length ?? 0}</span>
          </Button>
        </CollapsibleTrigger>
        <Button
          variant="ghost"
          size="icon-sm"
          aria-label="Add server"
          title="Add server"
          onClick={() => select({ kind: "server", mode: "create", transport: "stdio" })}
        >
          <CirclePlus aria-hidden="true" />
        </Button>
      </div>
      <CollapsibleContent className="pl-6">
        {servers.isPending ? (
          <LoadingRow label="Loading…" />
        ) : servers.isError ? (
          <ErrorBlock message="Servers unavailable" onRetry={() => void servers.refetch()} />
        ) : servers.data.length === 0 ? (
          <p className="px-2 py-2 text-xs text-muted-foreground">No servers yet</p>
        ) : (
          <ul className="flex flex-col">
            {servers.data.map((server) => {
              const current = server.id === selectedId;
              return (
                <li key={server.id}>
                  <Button
                    variant="ghost"
                    aria-current={current ? "true" : undefined}
                    className={cn(
                      "h-8 w-full justify-start px-2 font-normal",
                      current && "bg-sidebar-accent text-sidebar-accent-foreground",
                    )}
                    onClick={() => select({ kind: "server", mode: "view", id: server.id })}
                  >
                    <span aria-hidden="true" className="size-1.5 shrink-0 rounded-full bg-status-green" />
                    <span className="truncate">{server.name}</span>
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
