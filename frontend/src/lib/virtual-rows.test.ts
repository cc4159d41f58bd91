import { describe, expect, it } from "vitest";
import { withKept } from "./virtual-rows";

describe("the rows a list builds", () => {
  it.each([
    { what: "the kept row above the range", range: [5, 6, 7], keep: 1, rows: [1, 5, 6, 7] },
    { what: "the kept row in the range", range: [5, 6, 7], keep: 6, rows: [5, 6, 7] },
    { what: "the kept row below the range", range: [5, 6, 7], keep: 90, rows: [5, 6, 7, 90] },
    { what: "no kept row", range: [5, 6, 7], keep: -1, rows: [5, 6, 7] },
    // A stop left from a longer list, before the list's own stop catches up.
    { what: "a kept row past the list's end", range: [0, 1], keep: 100, rows: [0, 1] },
    { what: "the kept row of a box not laid out", range: [], keep: 3, rows: [3] },
  ])("with $what", ({ range, keep, rows }) => {
    expect(withKept(range, keep, 100)).toEqual(rows);
  });
});
