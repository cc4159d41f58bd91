import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { SystemEvent } from "@/lib/types";
import { EventList, eventRowPx, visibleRows } from "./system-events-card";

const events: SystemEvent[] = Array.from({ length: 200 }, (_, i) => ({
  id: `0190a5f2-3b4c-7def-8123-${String(i).padStart(12, "0")}`,
  source: "Gateway",
  eventType: `event.${i}`,
  payload: null,
}));

describe("the events list builds only the rows in and near its box", () => {
  it.each([
    // count, scrollTop, box height -> [first, end)
    { count: 200, scrollTop: 0, viewPx: 420, first: 0, end: 10 },
    { count: 200, scrollTop: 100 * eventRowPx, viewPx: 420, first: 97, end: 110 },
    { count: 200, scrollTop: 200 * eventRowPx - 420, viewPx: 420, first: 190, end: 200 },
    { count: 4, scrollTop: 0, viewPx: 420, first: 0, end: 4 },
    { count: 0, scrollTop: 0, viewPx: 420, first: 0, end: 0 },
    // A scroll position beyond the end (a list that shrank, before the browser
    // scrolls it back): nothing out of range, no negative padding.
    { count: 5, scrollTop: 100 * eventRowPx, viewPx: 420, first: 5, end: 5 },
    // The focused row and its neighbours are built although the box has not scrolled yet.
    { count: 200, scrollTop: 0, viewPx: 420, focused: 9, first: 0, end: 13 },
    { count: 200, scrollTop: 100 * eventRowPx, viewPx: 420, focused: 98, first: 95, end: 110 },
  ])("$count rows scrolled to $scrollTop, focus on $focused: [$first, $end)", ({ count, scrollTop, viewPx, focused, first, end }) => {
    expect(visibleRows(count, scrollTop, viewPx, focused)).toEqual({ first, end });
  });

  it("keeps the whole list's height, tells assistive technology each row's place, and builds later rows on scroll", () => {
    const onSelect = vi.fn();
    render(<EventList events={events} onSelect={onSelect} />);
    const list = screen.getByRole("list");
    const rows = within(list).getAllByRole("listitem");
    expect(rows).toHaveLength(10);
    expect(rows[0]).toHaveAttribute("aria-posinset", "1");
    expect(rows[0]).toHaveAttribute("aria-setsize", "200");
    expect(list.style.paddingBottom).toBe(`${190 * eventRowPx}px`);

    list.scrollTop = 150 * eventRowPx;
    fireEvent.scroll(list);
    expect(screen.queryByText("event.0")).toBeNull();
    fireEvent.click(screen.getByText("event.150"));
    expect(onSelect).toHaveBeenCalledWith(events[150].id);
    expect(list.style.paddingTop).toBe(`${147 * eventRowPx}px`);
  });

  it("builds the next row as soon as the focus reaches the last one built", () => {
    render(<EventList events={events} onSelect={() => {}} />);
    const last = screen.getByText("event.9").closest("button") as HTMLButtonElement;
    act(() => last.focus());
    expect(screen.getByText("event.12")).toBeInTheDocument();
  });
});
