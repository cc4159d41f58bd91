// One section of the expanded sidebar (servers, clients): a collapsible
// header with its count and its action, and the list of entries, one Tab
// stop with arrow keys among the rows.
import type { UseQueryResult } from "@tanstack/react-query";
import { ChevronRight, type LucideIcon } from "lucide-react";
import { type ReactNode, memo } from "react";
import { Button, buttonVariants } from "@/components/ui/button";
import { Collapsible, CollapsibleContent, CollapsibleTrigger } from "@/components/ui/collapsible";
import { List } from "@/components/ui/list";
import { cn } from "@/lib/cn";
import { rowIndexOf } from "@/lib/roving-focus";
import { useRowList } from "@/lib/virtual-rows";
import { ErrorBlock } from "./error-block";
import { LoadingRow } from "./loading-row";

export interface SidebarEntry {
  id: string;
  name: string;
}

export interface SidebarSectionProps<T extends SidebarEntry> {
  label: string;
  icon: LucideIcon;
  expanded: boolean;
  onExpandedChange(expanded: boolean): void;
  /// The icon button beside the header.
  action: ReactNode;
  list: UseQueryResult<T[]>;
  loadingLabel: string;
  /// The fixed text shown when the list cannot be read.
  unavailableText: string;
  emptyText: string;
  /// What stands before an entry's name (its dot); one function for the
  /// life of the list (rows are memoised on it).
  marker(entry: T): ReactNode;
  /// The entry the details area shows, marked current.
  currentId?: string;
  onOpen(entry: T): void;
}

// Every row has this height: the list builds only the rows in and near the
// sidebar's box (lib/virtual-rows.ts).
export const entryRowPx = 32;
// Rows one Page Up or Page Down moves the focus by.
const pageRows = 10;

// Class names are joined once here, not once per row: a list may hold
// thousands of entries. A focused row stands above its neighbours, so that
// they cover none of its ring.
const itemClass = "absolute inset-x-0 h-8 has-focus-visible:z-10";
const rowClass = cn(buttonVariants({ variant: "ghost" }), "h-8 w-full justify-start px-2 font-normal");
const currentRowClass = cn(rowClass, "bg-sidebar-accent text-sidebar-accent-foreground");

interface EntryRowProps<T extends SidebarEntry> {
  entry: T;
  marker(entry: T): ReactNode;
  current: boolean;
  tabStop: boolean;
  index: number;
  count: number;
}

// Drawn again only when what it shows changes: a new selection or Tab stop
// draws the two rows concerned, not the list.
const EntryRow = memo(function EntryRow<T extends SidebarEntry>({ entry, marker, current, tabStop, index, count }: EntryRowProps<T>) {
  return (
    <li aria-setsize={count} aria-posinset={index + 1} className={itemClass} style={{ top: index * entryRowPx }}>
      <button
        type="button"
        tabIndex={tabStop ? 0 : -1}
        data-roving-index={index}
        aria-current={current ? "true" : undefined}
        className={current ? currentRowClass : rowClass}
      >
        {marker(entry)}
        <span className="truncate">
          <bdi>{entry.name}</bdi>
        </span>
      </button>
    </li>
  );
}) as <T extends SidebarEntry>(props: EntryRowProps<T>) => ReactNode;

function EntryList<T extends SidebarEntry>({
  entries,
  marker,
  currentId,
  onOpen,
  label,
}: {
  entries: T[];
  marker(entry: T): ReactNode;
  currentId?: string;
  onOpen(entry: T): void;
  label: string;
}) {
  const rows = useRowList(entries, { rowPx: entryRowPx, preferred: currentId, page: pageRows });
  return (
    <List
      {...rows.listProps}
      aria-label={label}
      data-focus-scope=""
      className="relative"
      onClick={(click) => {
        const index = rowIndexOf(click.target);
        const entry = index === undefined ? undefined : entries[index];
        if (entry) onOpen(entry);
      }}
    >
      {rows.indexes.map((index) => {
        const entry = entries[index];
        return (
          <EntryRow
            key={entry.id}
            entry={entry}
            marker={marker}
            current={entry.id === currentId}
            tabStop={index === rows.stop}
            index={index}
            count={entries.length}
          />
        );
      })}
    </List>
  );
}

export function SidebarSection<T extends SidebarEntry>({
  label,
  icon: Icon,
  expanded,
  onExpandedChange,
  action,
  list,
  loadingLabel,
  unavailableText,
  emptyText,
  marker,
  currentId,
  onOpen,
}: SidebarSectionProps<T>) {
  return (
    <Collapsible open={expanded} onOpenChange={onExpandedChange} data-focus-scope="">
      <div className="flex items-center gap-1">
        <CollapsibleTrigger asChild>
          <Button variant="ghost" size="sm" className="flex-1 justify-start px-2">
            <ChevronRight aria-hidden="true" className={cn("transition-transform duration-200", expanded && "rotate-90")} />
            <Icon aria-hidden="true" />
            <span>{label}</span>
            <span className="ml-auto text-xs text-muted-foreground tabular-nums">{list.data?.length ?? 0}</span>
          </Button>
        </CollapsibleTrigger>
        {action}
      </div>
      <CollapsibleContent className="pl-6">
        {list.isPending ? (
          <LoadingRow label={loadingLabel} />
        ) : list.isError ? (
          <ErrorBlock message={unavailableText} onRetry={() => void list.refetch()} />
        ) : list.data.length === 0 ? (
          <p className="px-2 py-2 text-xs text-muted-foreground">{emptyText}</p>
        ) : (
          <EntryList entries={list.data} marker={marker} currentId={currentId} onOpen={onOpen} label={label} />
        )}
      </CollapsibleContent>
    </Collapsible>
  );
}
