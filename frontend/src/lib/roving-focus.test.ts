import { describe, expect, it } from "vitest";
import { stopAfterRemoval } from "./roving-focus";

describe("where a list's stop goes when rows change", () => {
  const keys = ["a", "b", "c", "d"];
  const at = (index: number) => ({ key: keys[index], index, before: keys[index - 1], after: keys[index + 1] });
  it.each([
    { what: "its row removed from the middle: the next one", keys: ["a", "c", "d"], drawn: at(1), to: "c" },
    { what: "its row removed from the end: the one before", keys: ["a", "b", "c"], drawn: at(3), to: "c" },
    { what: "the first row removed: the new first", keys: ["b", "c", "d"], drawn: at(0), to: "b" },
    { what: "its row and the next one removed: the one before", keys: ["a", "d"], drawn: at(1), to: "a" },
    { what: "its row still listed", keys, drawn: at(2), to: undefined },
    { what: "its row moved by a row added before it", keys: ["z", ...keys], drawn: at(2), to: undefined },
    { what: "a list read anew without it or its neighbours", keys: ["x", "y", "z", "w"], drawn: at(1), to: undefined },
    { what: "the list emptied", keys: [], drawn: at(0), to: undefined },
    { what: "no stop drawn yet", keys, drawn: undefined, to: undefined },
  ])("$what", ({ keys, drawn, to }) => {
    expect(stopAfterRemoval(keys, drawn)).toBe(to);
  });
});
