import { Activity, ChevronRight, RefreshCw } from "lucide-react";
import { memo, useCallback, useState } from "react";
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

// Every row has this height (border included), so the list can place rows
// without measuring them and build only the ones in and near its box.
export const eventRowPx = 69;
const listMaxPx = 420;
// Rows built beyond each edge of the box: keyboard focus moving past the
// last built row scrolls the box, which builds the next ones.
const overscanRows = 3;

// Class names are joined once here, not once per row.
const rowClass = "box-border h-[69px]";
const buttonClass =
  "flex size-full flex-col justify-center gap-1 px-6 text-left outline-none hover:bg-muted/50 focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-inset";
const selectedButtonClass = cn(buttonClass, "bg-muted hover:bg-muted");
// On the selected row's muted background the muted text colour is too faint to read.
const timeClass = "truncate text-sm text-muted-foreground";
const selectedTimeClass = "truncate text-sm text-foreground/75";

const EventRow = memo(function EventRow({
  event,
  index,
  count,
  selected,
  onSelect,
}: {
  event: SystemEvent;
  index: number;
  count: number;
  selected: boolean;
  onSelect(id: string): void;
}) {
  return (
    <li aria-setsize={count} aria-posinset={index + 1} className={index > 0 ? `${rowClass} border-t` : rowClass}>
      <button
        type="button"
        aria-current={selected ? "true" : undefined}
        onClick={() => onSelect(event.id)}
        className={selected ? selectedButtonClass : buttonClass}
      >
        <span className="flex w-full items-center gap-2">
          <span className="min-w-0 flex-1 truncate text-sm font-medium">{event.eventType}</span>
          <SourceBadge source={event.source} />
        </span>
        <span className={selected ? selectedTimeClass : timeClass}>{eventTimeText(event.id)}</span>
      </button>
    </li>
  );
});

/// The rows [first, end) to build for a box scrolled to `scrollTop` and
/// `viewPx` high, and around the row that holds the focus (`focused`, when
/// one does): the keyboard can move on before the box has scrolled.
export function visibleRows(
  count: number,
  scrollTop: number,
  viewPx: number,
  focused?: number,
): { first: number; end: number } {
  let first = Math.floor(scrollTop / eventRowPx) - overscanRows;
  let end = Math.ceil((scrollTop + viewPx) / eventRowPx) + overscanRows;
  if (focused !== undefined) {
    first = Math.min(first, focused - overscanRows);
    end = Math.max(end, focused + 1 + overscanRows);
  }
  first = Math.min(count, Math.max(0, first));
  end = Math.min(count, end);
  return { first, end: Math.max(first, end) };
}

export function EventList({ events, selectedId, onSelect }: { events: SystemEvent[]; selectedId?: string; onSelect(id: string): void }) {
  // Only the scroll position is followed (a list that shrinks is scrolled
  // back by the browser, which reports it): reading the box's size would
  // force a layout of the whole page on every reading.
  const [scrollTop, setScrollTop] = useState(0);
  const [focused, setFocused] = useState<number | undefined>(undefined);
  const { first, end } = visibleRows(events.length, scrollTop, listMaxPx, focused);
  const rows = [];
  for (let index = first; index < end; index++) {
    const event = events[index];
    rows.push(
      <EventRow key={event.id} event={event} index={index} count={events.length} selected={event.id === selectedId} onSelect={onSelect} />,
    );
  }
  return (
    <ul
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
      onFocus={(e) => {
        const row = e.target.closest("li[aria-posinset]");
        if (row) setFocused(Number(row.getAttribute("aria-posinset")) - 1);
      }}
      onBlur={(e) => {
        if (!(e.relatedTarget instanceof Node && e.currentTarget.contains(e.relatedTarget))) setFocused(undefined);
      }}
      className="max-h-[420px] overflow-y-auto border-t"
      style={{ paddingTop: first * eventRowPx, paddingBottom: (events.length - end) * eventRowPx }}
    >
      {rows}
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
