// Lists that grow with what is stored (the sidebar's entries, the client
// form's switches, the events) build only the rows in and near the box that
// scrolls them, and the row that holds the list's Tab stop wherever the box
// has scrolled, so that Tab always finds it and a focused row is never
// taken from under the focus. Every row of a list has one fixed height, so
// rows are placed without being measured; the list element keeps the whole
// list's height, and the box's scroll bar and wheel behave as over a list
// fully built.
//
// Nothing here reads layout while the page is being built: where the list
// stands in its box and how high the box is are read when the browser has
// laid them out anyway (a size observer's report), and the scroll position
// when the box scrolls. A reading in a commit would make the browser lay
// out the whole page there and then (some 15-40 ms of a first render).
import { type CSSProperties, type FocusEvent, type KeyboardEvent, useCallback, useMemo, useRef, useState } from "react";
import { useRovingFocus } from "./roving-focus";
import { scrollBoxAttribute } from "./scroll-box";

/// Rows built beyond each edge of the box.
export const overscanRows = 4;

export interface VirtualRowsOptions {
  count: number;
  /// Every row's height in pixels, its border included.
  rowPx: number;
  /// The index of a row built wherever the box has scrolled (the Tab
  /// stop's), or -1.
  keep: number;
  /// The box's height until it has been laid out: its most, where it has
  /// one; else the window's.
  boxPx?: number;
}

export interface VirtualRows {
  /// For the list element: positioned, `totalPx` high, its rows placed at
  /// `index * rowPx`, inside the box that scrolls it (marked
  /// `data-scroll-box`).
  ref(list: HTMLElement | null): (() => void) | undefined;
  totalPx: number;
  /// The indexes of the rows to build, in order.
  indexes: number[];
}

/// The rows [first, end) in and near a box `viewPx` high that shows the list
/// from `top` pixels below its first row (negative while the list starts
/// below the box's top edge).
export function visibleRows(count: number, rowPx: number, top: number, viewPx: number): { first: number; end: number } {
  const first = Math.min(count, Math.max(0, Math.floor(top / rowPx) - overscanRows));
  const end = Math.min(count, Math.max(0, Math.ceil((top + viewPx) / rowPx) + overscanRows));
  return { first, end: Math.max(first, end) };
}

/// The rows [first, end) with `keep` added when it is a row outside them.
export function withKept(first: number, end: number, keep: number, count: number): number[] {
  const rows: number[] = [];
  if (keep >= 0 && keep < first && keep < count) rows.push(keep);
  for (let index = first; index < end; index++) rows.push(index);
  if (keep >= end && keep < count) rows.push(keep);
  return rows;
}

// What the list knows of its box: where the list starts in the box's
// content, how high the box is, how far it has scrolled.
interface View {
  offset: number;
  height: number;
  scrollTop: number;
}

export function useVirtualRows({ count, rowPx, keep, boxPx }: VirtualRowsOptions): VirtualRows {
  // Until the box has been laid out, the list is taken to start at its top.
  const [view, setView] = useState<View>(() => ({ offset: 0, height: boxPx ?? window.innerHeight, scrollTop: 0 }));
  const known = useRef(view);

  const ref = useCallback((list: HTMLElement | null) => {
    const box = list?.parentElement?.closest<HTMLElement>(`[${scrollBoxAttribute}]`);
    if (!list || !box) return undefined;
    const report = (next: View) => {
      const before = known.current;
      if (next.offset === before.offset && next.height === before.height && next.scrollTop === before.scrollTop) return;
      known.current = next;
      setView(next);
    };
    const onScroll = () => report({ ...known.current, scrollTop: box.scrollTop, height: box.clientHeight });
    // Laid out: the box's size, or the size of anything in it before the
    // list (a field's message, a section closed above it), changed.
    const observer = new ResizeObserver(() =>
      report({
        offset: Math.round(list.getBoundingClientRect().top - box.getBoundingClientRect().top - box.clientTop + box.scrollTop),
        height: box.clientHeight,
        scrollTop: box.scrollTop,
      }),
    );
    observer.observe(box);
    for (let element: Element | null = list; element && element !== box; element = element.parentElement) {
      if (element !== list) observer.observe(element);
      for (let before = element.previousElementSibling; before; before = before.previousElementSibling) observer.observe(before);
    }
    box.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      observer.disconnect();
      box.removeEventListener("scroll", onScroll);
    };
  }, []);

  const { first, end } = visibleRows(count, rowPx, view.scrollTop - view.offset, view.height);
  return { ref, totalPx: count * rowPx, indexes: withKept(first, end, keep, count) };
}

export interface RowListOptions {
  rowPx: number;
  /// The row that is the Tab stop until the keyboard moves it (the selected one).
  preferred?: string;
  /// Rows one Page Up or Page Down moves the focus by.
  page: number;
  boxPx?: number;
}

export interface RowList {
  /// The index of the row that Tab reaches (-1 when there are none).
  stop: number;
  /// The indexes of the rows to build, in order.
  indexes: number[];
  /// For the list element (positioned): its size, its place in its box and its keys.
  listProps: {
    ref(list: HTMLElement | null): (() => void) | undefined;
    style: CSSProperties;
    onKeyDown(event: KeyboardEvent<HTMLElement>): void;
    onFocus(event: FocusEvent<HTMLElement>): void;
  };
}

/// A list of `items` that is one Tab stop with roving focus among its rows
/// and builds only the rows in and near its box, and the stop's.
export function useRowList(items: readonly { id: string }[], { rowPx, preferred, page, boxPx }: RowListOptions): RowList {
  const keys = useMemo(() => items.map((item) => item.id), [items]);
  const roving = useRovingFocus(keys, { preferred, page });
  const rows = useVirtualRows({ count: items.length, rowPx, keep: roving.stop, boxPx });
  return {
    stop: roving.stop,
    indexes: rows.indexes,
    listProps: { ref: rows.ref, style: { height: rows.totalPx }, onKeyDown: roving.onKeyDown, onFocus: roving.onFocus },
  };
}
