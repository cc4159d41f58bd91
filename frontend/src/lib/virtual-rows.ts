// Lists that grow with what is stored (the sidebar's entries, the client
// form's switches, the events) build only the rows in and near the box that
// scrolls them, and the row that holds the list's Tab stop wherever the box
// has scrolled, so that Tab always finds it and a focused row is never
// taken from under the focus. Every row of a list has one fixed height, so
// rows are placed without being measured; the list element keeps the whole
// list's height, and the box's scroll bar and wheel behave as over a list
// fully built.
import { type Rect, type Virtualizer, observeElementRect, useVirtualizer } from "@tanstack/react-virtual";
import { useLayoutEffect, useState } from "react";
import { scrollBoxAttribute } from "./scroll-box";

/// Rows built beyond each edge of the box.
const overscanRows = 4;

export interface VirtualRowsOptions {
  count: number;
  /// Every row's height in pixels, its border included.
  rowPx: number;
  /// The index of a row built wherever the box has scrolled (the Tab
  /// stop's), or -1.
  keep: number;
}

export interface VirtualRows {
  /// For the list element: positioned, `totalPx` high, its rows placed at
  /// `index * rowPx`, inside the box that scrolls it.
  ref(list: HTMLElement | null): void;
  totalPx: number;
  /// The indexes of the rows to build, in order.
  indexes: number[];
}

/// The rows of `range` (in order) with `keep` added when it is a row
/// outside it.
export function withKept(range: readonly number[], keep: number, count: number): number[] {
  if (keep < 0 || keep >= count || range.includes(keep)) return [...range];
  const at = range.findIndex((index) => index > keep);
  return at < 0 ? [...range, keep] : [...range.slice(0, at), keep, ...range.slice(at)];
}

/// The box around `element` that scrolls it, or null.
function scrollBoxOf(element: Element): HTMLElement | null {
  return element.parentElement?.closest<HTMLElement>(`[${scrollBoxAttribute}]`) ?? null;
}

/// Where `list` starts in the content of `box`, in pixels.
function offsetIn(list: HTMLElement, box: HTMLElement): number {
  return Math.round(list.getBoundingClientRect().top - box.getBoundingClientRect().top - box.clientTop + box.scrollTop);
}

// A box not laid out yet reports no height: it is taken as the window's
// height, so that its first rows are built before it is.
function observeBoxRect(instance: Virtualizer<HTMLElement, Element>, report: (rect: Rect) => void) {
  return observeElementRect(instance, (rect) => report(rect.height > 0 ? rect : { width: rect.width, height: window.innerHeight }));
}

// The boxes whose size moves `list` within `box`: each element from the list
// up to the box's content, and every element before one of them.
function boxesBefore(list: HTMLElement, box: HTMLElement): Element[] {
  const boxes: Element[] = [];
  for (let element: Element | null = list; element && element !== box; element = element.parentElement) {
    if (element !== list) boxes.push(element);
    for (let before = element.previousElementSibling; before; before = before.previousElementSibling) boxes.push(before);
  }
  return boxes;
}

export function useVirtualRows({ count, rowPx, keep }: VirtualRowsOptions): VirtualRows {
  const [list, setList] = useState<HTMLElement | null>(null);
  const [box, setBox] = useState<HTMLElement | null>(null);
  const [offset, setOffset] = useState(0);

  // The box and where the list starts in it, followed while anything before
  // the list changes size (a field's message, a section closed above it).
  useLayoutEffect(() => {
    const found = list ? scrollBoxOf(list) : null;
    setBox(found);
    if (!list || !found) return;
    const measure = () => setOffset(offsetIn(list, found));
    measure();
    const observer = new ResizeObserver(measure);
    for (const element of boxesBefore(list, found)) observer.observe(element);
    return () => observer.disconnect();
  }, [list]);

  const virtualizer = useVirtualizer<HTMLElement, Element>({
    count,
    getScrollElement: () => box,
    estimateSize: () => rowPx,
    scrollMargin: offset,
    overscan: overscanRows,
    initialRect: { width: 0, height: window.innerHeight },
    observeElementRect: observeBoxRect,
    // The rows are built again in the same commit, without a nested flush.
    useFlushSync: false,
  });
  const range = virtualizer.getVirtualItems().map((item) => item.index);
  return { ref: setList, totalPx: count * rowPx, indexes: withKept(range, keep, count) };
}
