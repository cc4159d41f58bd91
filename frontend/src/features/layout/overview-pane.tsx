import { Box, Cable } from "lucide-react";
import { useEffect } from "react";
import { SummaryCard } from "@/components/shared/summary-card";
import { overviewHeadingId } from "@/lib/focus-return";
import { scrollBoxClass } from "@/lib/scroll-box";
import { useClients } from "../clients/queries";
import { SystemEventsCard } from "../events/system-events-card";
import { QuickStart } from "../servers/quick-start";
import { useServers } from "../servers/queries";

/// A user-timing mark set when the Overview first shows: its start time is
/// the time from the page's navigation to the Overview (read by the benchmarks).
export const overviewShownMark = "quillmesh:overview-shown";

export function OverviewPane() {
  useEffect(() => {
    if (performance.getEntriesByName(overviewShownMark).length === 0) performance.mark(overviewShownMark);
  }, []);
  const servers = useServers();
  const clients = useClients();
  return (
    <main data-scroll-box="" className={`${scrollBoxClass} min-w-0 flex-1 overflow-y-auto bg-muted/30`}>
      <div className="mx-auto flex max-w-6xl flex-col gap-6 p-6 lg:p-8">
        <header>
          <p className="font-mono text-xs tracking-[0.2em] text-muted-foreground uppercase">MCP control plane</p>
          <h1 id={overviewHeadingId} tabIndex={-1} className="text-2xl font-semibold tracking-tight outline-none">
            Overview
          </h1>
          <p className="text-sm text-muted-foreground">Manage servers, client access, and recent activity from one place.</p>
        </header>
        <section aria-label="Workspace summary" className="grid grid-cols-1 gap-4 sm:grid-cols-2">
          <SummaryCard label="Servers" icon={Box} status={servers.status} count={servers.data?.length ?? 0} />
          <SummaryCard label="Detected clients" icon={Cable} status={clients.status} count={clients.data?.length ?? 0} />
        </section>
        <QuickStart />
        <SystemEventsCard />
      </div>
    </main>
  );
}
