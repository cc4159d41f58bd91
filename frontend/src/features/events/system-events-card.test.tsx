import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { SystemEvent } from "@/lib/schemas";
import { boxHigh } from "@/test/layout";
import { EventList, eventRowPx } from "./system-events-card";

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
  it("keeps the whole list's height, tells assistive technology each row's place, and builds later rows on scroll", () => {
    const onSelect = vi.fn();
    boxHigh(420);
    const { container } = render(<EventList events={events} onSelect={onSelect} />);
    const list = screen.getByRole("list");
    const rows = within(list).getAllByRole("listitem");
    // The box's 7 rows and 4 beyond its lower edge.
    expect(rows).toHaveLength(11);
    expect(rows[0]).toHaveAttribute("aria-posinset", "1");
    expect(rows[0]).toHaveAttribute("aria-setsize", "200");
    expect(list.style.height).toBe(`${200 * eventRowPx}px`);

    const box = container.firstElementChild as HTMLElement;
    act(() => {
      box.scrollTop = 150 * eventRowPx;
      fireEvent.scroll(box);
    });
    expect(screen.queryByText("event.1")).toBeNull();
    // Rows 150 to 156 in the box, four beyond each edge, and the Tab stop's
    // (the newest event).
    expect(within(list).getAllByRole("listitem").map((row) => row.getAttribute("aria-posinset"))).toEqual(
      ["1", ...range(146, 161).map((index) => String(index + 1))],
    );
    fireEvent.click(screen.getByText("event.150"));
    expect(onSelect).toHaveBeenCalledWith(events[150].id);
    expect(screen.getByText("event.150").closest("li")?.style.top).toBe(`${150 * eventRowPx}px`);
  });
});

describe("the events list is one Tab stop with roving focus over its windowed rows", () => {
  it("reaches the newest row by Tab however far the box has scrolled, and every row by the keys", async () => {
    const user = userEvent.setup();
    boxHigh(420);
    const { container } = render(
      <>
        <button type="button">before</button>
        <EventList events={events} onSelect={() => {}} />
        <button type="button">after</button>
      </>,
    );
    const box = container.querySelector("div") as HTMLElement;
    act(() => {
      box.scrollTop = 120 * eventRowPx;
      fireEvent.scroll(box);
    });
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
    // Scrolled into view, then focused.
    expect(vi.mocked(Element.prototype.scrollIntoView).mock.contexts).toContain(rowButton("event.199"));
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
