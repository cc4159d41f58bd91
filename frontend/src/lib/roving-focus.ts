// Roving focus over the rows of a list: the list is one stop of the Tab
// key, the arrow keys (and Home, End, Page Up, Page Down) move among its
// rows. The stop is kept by row key, so it stays on its row when rows are
// added or removed around it, and when its own row is removed it goes to
// a neighbour (the next row, or the one before at the end), so that the
// list keeps its place; a list that builds only some of its rows
// (lib/virtual-rows.ts) keeps the stop's row built, so Tab always finds it,
// and a move to a row not built yet builds it, scrolls it into view and
// focuses it.
import { type FocusEvent, type KeyboardEvent, useLayoutEffect, useRef, useState } from "react";
import { focusInView } from "./focus-return";

/// The index the focus moves to for `key` from `current` among `count`
/// rows, `page` rows to a page; undefined for a key that does not move it.
export function rovingTarget(key: string, current: number, count: number, page: number): number | undefined {
  if (count === 0) return undefined;
  const last = count - 1;
  switch (key) {
    case "ArrowDown":
      return Math.min(last, current + 1);
    case "ArrowUp":
      return Math.max(0, current - 1);
    case "Home":
      return 0;
    case "End":
      return last;
    case "PageDown":
      return Math.min(last, current + page);
    case "PageUp":
      return Math.max(0, current - page);
    default:
      return undefined;
  }
}

/// The index of the Tab stop: the row last focused while it is still in the
/// list, else the `preferred` row (the selected one) when listed, else the
/// first row; -1 for an empty list.
export function rovingStop(keys: readonly string[], focusedKey: string | undefined, preferred: string | undefined): number {
  if (keys.length === 0) return -1;
  if (focusedKey !== undefined) {
    const index = keys.indexOf(focusedKey);
    if (index >= 0) return index;
  }
  if (preferred !== undefined) {
    const index = keys.indexOf(preferred);
    if (index >= 0) return index;
  }
  return 0;
}

/// The stop's row as last drawn: its key, its index, and the keys of the
/// rows before and after it.
export interface DrawnStop {
  key: string;
  index: number;
  before?: string;
  after?: string;
}

/// The row the stop goes to when the row it was on (`drawn`) has been
/// removed from `keys`: the row that came after it, else the one that came
/// before it (the removed row was the last). Undefined while its row is
/// still listed, and when neither neighbour is (a list read anew).
export function stopAfterRemoval(keys: readonly string[], drawn: DrawnStop | undefined): string | undefined {
  if (drawn === undefined || keys[drawn.index] === drawn.key || keys.includes(drawn.key)) return undefined;
  for (const neighbour of [drawn.after, drawn.before]) {
    if (neighbour !== undefined && keys.includes(neighbour)) return neighbour;
  }
  return undefined;
}

export const rovingIndexAttribute = "data-roving-index";

/// The index of the row an event's target stands in, or undefined.
export function rowIndexOf(target: EventTarget | null): number | undefined {
  if (!(target instanceof Element)) return undefined;
  const row = target.closest(`[${rovingIndexAttribute}]`);
  return row ? Number(row.getAttribute(rovingIndexAttribute)) : undefined;
}

function rowAt(container: HTMLElement, index: number): HTMLElement | null {
  return container.querySelector<HTMLElement>(`[${rovingIndexAttribute}="${index}"]`);
}

export interface RovingFocus {
  /// The index of the row that Tab reaches (-1 when there are no rows).
  stop: number;
  /// For the element around the rows, whose focusable rows carry
  /// `data-roving-index` and the tabIndex 0 (the stop) or -1.
  onKeyDown(event: KeyboardEvent<HTMLElement>): void;
  onFocus(event: FocusEvent<HTMLElement>): void;
}

export function useRovingFocus(keys: readonly string[], { preferred, page = 6 }: { preferred?: string; page?: number } = {}): RovingFocus {
  const [focusedKey, setFocusedKey] = useState<string | undefined>(undefined);
  // The stop as last drawn. Its row removed, the stop goes to a neighbour
  // and stays there as if that row had been focused last.
  const drawn = useRef<DrawnStop | undefined>(undefined);
  const successor = stopAfterRemoval(keys, drawn.current);
  const stop = rovingStop(keys, successor ?? focusedKey, preferred);
  const container = useRef<HTMLElement | null>(null);
  const moveTo = useRef<number | undefined>(undefined);

  useLayoutEffect(() => {
    drawn.current = stop >= 0 ? { key: keys[stop], index: stop, before: keys[stop - 1], after: keys[stop + 1] } : undefined;
    if (successor !== undefined) setFocusedKey(successor);
  }, [keys, stop, successor]);

  // After a move the row may only now be built: focus it once it is.
  useLayoutEffect(() => {
    const index = moveTo.current;
    if (index === undefined || !container.current) return;
    moveTo.current = undefined;
    const row = rowAt(container.current, index);
    if (row) focusInView(row);
  });

  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const from = rowIndexOf(event.target);
    if (from === undefined) return;
    const target = rovingTarget(event.key, from, keys.length, page);
    if (target === undefined) return;
    event.preventDefault();
    container.current = event.currentTarget;
    moveTo.current = target;
    setFocusedKey(keys[target]);
    // The row may be built already: focus it now.
    const row = rowAt(event.currentTarget, target);
    if (row) {
      moveTo.current = undefined;
      focusInView(row);
    }
  };

  const onFocus = (event: FocusEvent<HTMLElement>) => {
    const index = rowIndexOf(event.target);
    const key = index === undefined ? undefined : keys[index];
    if (key !== undefined) setFocusedKey(key);
  };

  return { stop, onKeyDown, onFocus };
}
