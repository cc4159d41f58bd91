import { Activity, ChevronRight, RefreshCw } from "lucide-react";
import { memo, useCallback } from "react";
import { EmptyState } from "@/components/shared/empty-state";
import { ErrorBlock } from "@/components/shared/error-block";
import { LoadingRow } from "@/components/shared/loading-row";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { errorText } from "@/lib/command";
import { cn } from "@/lib/cn";
import { eventTimeText } from "@/lib/format";
import type { SystemEvent } from "@/lib/types";
import { useUiStore } from "@/store/ui-store";
import { useSystemEvents } from "./queries";
import { SourceBadge } from "./source-badge";

const EventRow = memo(function EventRow({
  event,
  selected,
  onSelect,
}: {
  event: SystemEvent;
  selected: boolean;
  onSelect(id: string): void;
}) {
  return (
    <li>
      <button
        type="button"
        aria-current={selected ? "true" : undefined}
        onClick={() => onSelect(event.id)}
        className={cn(
          "flex w-full flex-col gap-1 px-6 py-3 text-left outline-none hover:bg-muted/50 focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-inset",
          selected && "bg-muted hover:bg-muted",
        )}
      >
        <span className="flex w-full items-center gap-2">
          <span className="min-w-0 flex-1 truncate text-sm font-medium">{event.eventType}</span>
          <SourceBadge source={event.source} />
        </span>
        {/* On the selected row's muted background the muted text colour is too faint to read. */}
        <span className={cn("text-sm", selected ? "text-foreground/75" : "text-muted-foreground")}>{eventTimeText(event.id)}</span>
      </button>
    </li>
  );
});

export function EventList({ events, selectedId, onSelect }: { events: SystemEvent[]; selectedId?: string; onSelect(id: string): void }) {
  return (
    <ul className="max-h-[420px] divide-y overflow-y-auto border-t">
      {events.map((event) => (
        <EventRow key={event.id} event={event} selected={event.id === selectedId} onSelect={onSelect} />
      ))}
    </ul>
  );
}

export function SystemEventsCard() {
  const expanded = useUiStore((state) => state.eventsExpanded);
  const setExpanded = useUiStore((state) => state.setEventsExpanded);
  const selection = useUiStore((state) => state.selection);
  const select = useUiStore((state) => state.select);
  const events = useSystemEvents();
  const selectedId = selection.kind === "event" ? selection.id : undefined;
  const onSelect = useCallback((id: string) => select({ kind: "event", id }), [select]);

  return (
    <section aria-labelledby="events-title" className="flex flex-col rounded-xl border bg-card text-card-foreground shadow-sm">
      <div className="flex items-center gap-2 border-b px-6 py-4">
        <Activity aria-hidden="true" className="size-4" />
        <h2 id="events-title" className="font-semibold">
          System events
        </h2>
        <Badge variant="secondary" className="ml-auto">
          {events.data?.length ?? 0}
        </Badge>
        <Button
          variant="ghost"
          size="icon-sm"
          aria-label="Refresh events"
          title="Refresh events"
          disabled={events.isFetching}
          onClick={() => void events.refetch()}
        >
          <RefreshCw aria-hidden="true" className={cn(events.isFetching && "animate-spin")} />
        </Button>
        <Button
          variant="ghost"
          size="icon-sm"
          aria-label={expanded ? "Collapse events" : "Expand events"}
          title={expanded ? "Collapse events" : "Expand events"}
          aria-expanded={expanded}
          onClick={() => setExpanded(!expanded)}
        >
          <ChevronRight aria-hidden="true" className={cn("transition-transform duration-200", expanded && "rotate-90")} />
        </Button>
      </div>
      {expanded ? (
        <div>
          {events.isPending ? (
            <LoadingRow label="Loading events…" />
          ) : events.isError ? (
            <ErrorBlock message={errorText(events.error)} onRetry={() => void events.refetch()} />
          ) : events.data.length === 0 ? (
            <EmptyState text="No system events have been recorded yet." />
          ) : (
            <EventList events={events.data} selectedId={selectedId} onSelect={onSelect} />
          )}
        </div>
      ) : null}
    </section>
  );
}
