// One section of the expanded sidebar (servers, clients): a collapsible
// header with its count and its action, and the list of entries, one Tab
// stop with arrow keys among the rows.
import type { UseQueryResult } from "@tanstack/react-query";
import { ChevronRight, type LucideIcon } from "lucide-react";
import type { ReactNode } from "react";
import { Button, buttonVariants } from "@/components/ui/button";
import { Collapsible, CollapsibleContent, CollapsibleTrigger } from "@/components/ui/collapsible";
import { cn } from "@/lib/cn";
import { useRovingFocus } from "@/lib/roving-focus";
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
  /// What stands before an entry's name (its dot).
  marker(entry: T): ReactNode;
  /// The entry the details area shows, marked current.
  currentId?: string;
  onOpen(entry: T): void;
}

// Class names are joined once here, not once per row: a list may hold
// hundreds of entries.
const rowClass = cn(buttonVariants({ variant: "ghost" }), "h-8 w-full justify-start px-2 font-normal");
const currentRowClass = cn(rowClass, "bg-sidebar-accent text-sidebar-accent-foreground");

function EntryRow({
  name,
  marker,
  current,
  tabIndex,
  index,
  onOpen,
}: {
  name: string;
  marker: ReactNode;
  current: boolean;
  tabIndex: number;
  index: number;
  onOpen(): void;
}) {
  return (
    <li>
      <button
        type="button"
        tabIndex={tabIndex}
        data-roving-index={index}
        aria-current={current ? "true" : undefined}
        className={current ? currentRowClass : rowClass}
        onClick={onOpen}
      >
        {marker}
        <span className="truncate">
          <bdi>{name}</bdi>
        </span>
      </button>
    </li>
  );
}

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
  const keys = entries.map((entry) => entry.id);
  const roving = useRovingFocus(keys, { preferred: currentId, page: 10 });
  return (
    <ul aria-label={label} data-focus-scope="" className="flex flex-col" onKeyDown={roving.onKeyDown} onFocus={roving.onFocus}>
      {entries.map((entry, index) => (
        <EntryRow
          key={entry.id}
          name={entry.name}
          marker={marker(entry)}
          current={entry.id === currentId}
          tabIndex={index === roving.stop ? 0 : -1}
          index={index}
          onOpen={() => onOpen(entry)}
        />
      ))}
    </ul>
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
