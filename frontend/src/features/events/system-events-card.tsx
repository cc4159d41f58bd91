import { Activity, ChevronRight, RefreshCw } from "lucide-react";
import { memo, useCallback } from "react";
import { EmptyState } from "@/components/shared/empty-state";
import { ErrorBlock } from "@/components/shared/error-block";
import { LoadingRow } from "@/components/shared/loading-row";
import { Badge } from "@/components/ui/badge";
import { IconButton } from "@/components/ui/icon-button";
import { List } from "@/components/ui/list";
import { errorText } from "@/lib/command";
import { cn } from "@/lib/cn";
import { eventTimeText } from "@/lib/format";
import { focusRingClass } from "@/lib/focus-ring";
import { rowIndexOf } from "@/lib/roving-focus";
import type { SystemEvent } from "@/lib/schemas";
import { scrollBoxClass } from "@/lib/scroll-box";
import { useRowList } from "@/lib/virtual-rows";
import { useUiStore } from "@/store/ui-store";
import { useSystemEvents } from "./queries";
import { SourceBadge } from "./source-badge";

// Every row has this height (border included): the list places its rows
// without measuring them and builds only the ones in and near its box.
export const eventRowPx = 69;
const listMaxPx = 420;
// Rows one Page Up or Page Down moves the focus by: about a boxful.
const pageRows = Math.floor(listMaxPx / eventRowPx);

// Class names are joined once here, not once per row.
const rowClass = "absolute inset-x-0 box-border h-[69px]";
const buttonClass = cn(
  "flex size-full flex-col justify-center gap-1 px-6 text-left outline-none hover:bg-muted/50",
  focusRingClass,
  "focus-visible:ring-inset",
);
const selectedButtonClass = cn(buttonClass, "bg-muted hover:bg-muted");
// On the selected row's muted background the muted text colour is too faint to read.
const timeClass = "truncate text-sm text-muted-foreground";
const selectedTimeClass = "truncate text-sm text-foreground/75";

const EventRow = memo(function EventRow({
  event,
  index,
  count,
  selected,
  tabStop,
}: {
  event: SystemEvent;
  index: number;
  count: number;
  selected: boolean;
  tabStop: boolean;
}) {
  return (
    <li
      aria-setsize={count}
      aria-posinset={index + 1}
      className={index > 0 ? `${rowClass} border-t` : rowClass}
      style={{ top: index * eventRowPx }}
    >
      <button
        type="button"
        tabIndex={tabStop ? 0 : -1}
        data-roving-index={index}
        aria-current={selected ? "true" : undefined}
        className={selected ? selectedButtonClass : buttonClass}
      >
        <span className="flex w-full items-center gap-2">
          <span className="min-w-0 flex-1 truncate text-sm font-medium">
            <bdi>{event.eventType}</bdi>
          </span>
          <SourceBadge source={event.source} />
        </span>
        <span className={selected ? selectedTimeClass : timeClass}>{eventTimeText(event.id)}</span>
      </button>
    </li>
  );
});

/// The recent events, newest first: one Tab stop (the row last focused, else
/// the selected one, else the newest), the arrow keys, Home, End, Page Up
/// and Page Down among the rows. Only the rows in and near the box are
/// built, and the Tab stop's row.
export function EventList({ events, selectedId, onSelect }: { events: SystemEvent[]; selectedId?: string; onSelect(id: string): void }) {
  const rows = useRowList(events, { rowPx: eventRowPx, preferred: selectedId, page: pageRows, boxPx: listMaxPx });
  return (
    <div data-scroll-box="" className={`${scrollBoxClass} max-h-[420px] overflow-y-auto border-t`}>
      <List
        {...rows.listProps}
        aria-label="Recent events"
        className="relative"
        onClick={(click) => {
          const index = rowIndexOf(click.target);
          if (index !== undefined && events[index]) onSelect(events[index].id);
        }}
      >
        {rows.indexes.map((index) => {
          const event = events[index];
          return (
            <EventRow
              key={event.id}
              event={event}
              index={index}
              count={events.length}
              selected={event.id === selectedId}
              tabStop={index === rows.stop}
            />
          );
        })}
      </List>
    </div>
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
        {/* Busy during every reading, the automatic ones included: it stays
            focusable, so the keyboard focus is not lost every five seconds. */}
        <IconButton
          label="Refresh events"
          icon={RefreshCw}
          iconClassName={cn(events.isFetching && "animate-spin")}
          busy={events.isFetching}
          onClick={() => void events.refetch()}
        />
        <IconButton
          label={expanded ? "Collapse events" : "Expand events"}
          icon={ChevronRight}
          iconClassName={cn("transition-transform duration-200", expanded && "rotate-90")}
          aria-expanded={expanded}
          onClick={() => setExpanded(!expanded)}
        />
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
