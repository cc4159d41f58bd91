import { describe, expect, it } from "vitest";
import { visibleRows, withKept } from "./virtual-rows";

describe("the rows a list builds", () => {
  it.each([
    // count, row height, the list's top below the box's top, box height -> [first, end)
    { count: 200, top: 0, viewPx: 420, first: 0, end: 11 },
    { count: 200, top: 100 * 69, viewPx: 420, first: 96, end: 111 },
    { count: 200, top: 200 * 69 - 420, viewPx: 420, first: 189, end: 200 },
    { count: 4, top: 0, viewPx: 420, first: 0, end: 4 },
    { count: 0, top: 0, viewPx: 420, first: 0, end: 0 },
    // The list starts 300 px below the box's top edge: its first rows.
    { count: 200, top: -300, viewPx: 420, first: 0, end: 6 },
    // Starts below the box's bottom edge: only those near it.
    { count: 200, top: -1000, viewPx: 420, first: 0, end: 0 },
    // Scrolled beyond the end (a list that shrank, before the browser
    // scrolls it back): nothing out of range.
    { count: 5, top: 100 * 69, viewPx: 420, first: 5, end: 5 },
  ])("$count rows, the box $top px down: [$first, $end)", ({ count, top, viewPx, first, end }) => {
    expect(visibleRows(count, 69, top, viewPx)).toEqual({ first, end });
  });

  it.each([
    { what: "the kept row above the range", keep: 1, rows: [1, 5, 6, 7] },
    { what: "the kept row in the range", keep: 6, rows: [5, 6, 7] },
    { what: "the kept row below the range", keep: 90, rows: [5, 6, 7, 90] },
    { what: "no kept row", keep: -1, rows: [5, 6, 7] },
    // A stop left from a longer list, before the list's own stop catches up.
    { what: "a kept row past the list's end", keep: 100, rows: [5, 6, 7] },
  ])("with $what", ({ keep, rows }) => {
    expect(withKept(5, 8, keep, 100)).toEqual(rows);
  });
});
