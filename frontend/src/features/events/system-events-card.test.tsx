import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { SystemEvent } from "@/lib/schemas";
import { EventList, builtRows, eventRowPx, visibleRows } from "./system-events-card";

const eventsFrom = (first: number, count: number): SystemEvent[] =>
  Array.from({ length: count }, (_, i) => ({
    id: `0190a5f2-3b4c-7def-8123-${String(first + i).padStart(12, "0")}`,
    source: "Gateway",
    eventType: `event.${first + i}`,
    payload: null,
  }));
const events = eventsFrom(0, 200);

const rowButton = (text: string) => screen.getByText(text).closest("button") as HTMLButtonElement;
const tabStops = () => screen.getAllByRole("button").filter((button) => button.tabIndex === 0);

describe("the events list builds only the rows in and near its box", () => {
  it.each([
    // count, scrollTop, box height -> [first, end)
    { count: 200, scrollTop: 0, viewPx: 420, first: 0, end: 10 },
    { count: 200, scrollTop: 100 * eventRowPx, viewPx: 420, first: 97, end: 110 },
    { count: 200, scrollTop: 200 * eventRowPx - 420, viewPx: 420, first: 190, end: 200 },
    { count: 4, scrollTop: 0, viewPx: 420, first: 0, end: 4 },
    { count: 0, scrollTop: 0, viewPx: 420, first: 0, end: 0 },
    // A scroll position beyond the end (a list that shrank, before the browser
    // scrolls it back): nothing out of range.
    { count: 5, scrollTop: 100 * eventRowPx, viewPx: 420, first: 5, end: 5 },
  ])("$count rows scrolled to $scrollTop: [$first, $end)", ({ count, scrollTop, viewPx, first, end }) => {
    expect(visibleRows(count, scrollTop, viewPx)).toEqual({ first, end });
  });

  it.each([
    // The Tab stop's row is built wherever the box has scrolled, once.
    { what: "the stop above the box", scrollTop: 100 * eventRowPx, stop: 0, rows: [0, ...range(97, 110)] },
    { what: "the stop in the box", scrollTop: 100 * eventRowPx, stop: 100, rows: range(97, 110) },
    { what: "the stop below the box", scrollTop: 0, stop: 150, rows: [...range(0, 10), 150] },
    { what: "no rows", scrollTop: 0, stop: -1, rows: range(0, 10) },
  ])("builds $what", ({ scrollTop, stop, rows }) => {
    expect(builtRows(200, scrollTop, 420, stop)).toEqual(rows);
  });

  it("keeps the whole list's height, tells assistive technology each row's place, and builds later rows on scroll", () => {
    const onSelect = vi.fn();
    const { container } = render(<EventList events={events} onSelect={onSelect} />);
    const list = screen.getByRole("list");
    const rows = within(list).getAllByRole("listitem");
    expect(rows).toHaveLength(10);
    expect(rows[0]).toHaveAttribute("aria-posinset", "1");
    expect(rows[0]).toHaveAttribute("aria-setsize", "200");
    expect(list.style.height).toBe(`${200 * eventRowPx}px`);

    const box = container.firstElementChild as HTMLElement;
    box.scrollTop = 150 * eventRowPx;
    fireEvent.scroll(box);
    expect(screen.queryByText("event.1")).toBeNull();
    fireEvent.click(screen.getByText("event.150"));
    expect(onSelect).toHaveBeenCalledWith(events[150].id);
    expect(screen.getByText("event.150").closest("li")?.style.top).toBe(`${150 * eventRowPx}px`);
  });
});

describe("the events list is one Tab stop with roving focus over its windowed rows", () => {
  it("reaches the newest row by Tab however far the box has scrolled, and every row by the keys", async () => {
    const user = userEvent.setup();
    const { container } = render(
      <>
        <button type="button">before</button>
        <EventList events={events} onSelect={() => {}} />
        <button type="button">after</button>
      </>,
    );
    const box = container.querySelector("div") as HTMLElement;
    box.scrollTop = 120 * eventRowPx;
    fireEvent.scroll(box);
    expect(tabStops().map((button) => button.textContent)).toEqual(["before", expect.stringContaining("event.0"), "after"]);

    screen.getByText("before").focus();
    await user.tab();
    expect(rowButton("event.0")).toHaveFocus();
    await user.tab();
    expect(screen.getByText("after")).toHaveFocus();

    await user.tab({ shift: true });
    expect(rowButton("event.0")).toHaveFocus();
    await user.keyboard("{ArrowDown}{ArrowDown}");
    expect(rowButton("event.2")).toHaveFocus();
    await user.keyboard("{End}");
    expect(rowButton("event.199")).toHaveFocus();
    await user.keyboard("{PageUp}");
    expect(rowButton("event.193")).toHaveFocus();
    await user.keyboard("{ArrowUp}");
    expect(rowButton("event.192")).toHaveFocus();
    await user.keyboard("{Home}");
    expect(rowButton("event.0")).toHaveFocus();
    await user.keyboard("{ArrowUp}");
    expect(rowButton("event.0")).toHaveFocus();
  });

  it("keeps the stop on its event when newer ones arrive, and falls back to the newest when it leaves the window", async () => {
    const user = userEvent.setup();
    const { rerender } = render(<EventList events={events} onSelect={() => {}} />);
    act(() => rowButton("event.0").focus());
    await user.keyboard("{ArrowDown}{ArrowDown}{ArrowDown}");
    expect(rowButton("event.3")).toHaveFocus();

    // Two newer events: the stop stays on event.3, now the fifth row.
    rerender(<EventList events={[...eventsFrom(1000, 2), ...events.slice(0, 198)]} onSelect={() => {}} />);
    expect(tabStops().map((button) => button.textContent)).toEqual([expect.stringContaining("event.3")]);
    expect(rowButton("event.3").closest("li")).toHaveAttribute("aria-posinset", "6");

    // A reading without it: the newest row is the stop.
    rerender(<EventList events={eventsFrom(2000, 50)} onSelect={() => {}} />);
    expect(tabStops().map((button) => button.textContent)).toEqual([expect.stringContaining("event.2000")]);
  });

  it("makes the selected event's row the stop until the keyboard moves it", () => {
    render(<EventList events={events} selectedId={events[40].id} onSelect={() => {}} />);
    expect(tabStops().map((button) => button.textContent)).toEqual([expect.stringContaining("event.40")]);
  });
});

function range(first: number, end: number): number[] {
  return Array.from({ length: end - first }, (_, i) => first + i);
}
