import { describe, expect, it } from "vitest";
import { eventIdTime, formatPayload, formatReleaseDate, formatTimestamp } from "./format";

const now = new Date(2025, 5, 12, 10, 30); // 12 June 2025, 10:30 local time
const timeOf = (date: Date) => date.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });

describe("formatTimestamp", () => {
  it.each([
    ["later today", new Date(2025, 5, 12, 22, 15), "Today"],
    ["today's midnight", new Date(2025, 5, 12, 0, 0), "Today"],
    ["a future day", new Date(2026, 0, 1, 8, 0), "Today"],
    ["23:59 yesterday", new Date(2025, 5, 11, 23, 59), "Yesterday"],
    ["yesterday's midnight", new Date(2025, 5, 11, 0, 0), "Yesterday"],
  ])("reads %s as %s", (_case, date, day) => {
    expect(formatTimestamp(date.getTime(), now)).toBe(`${day} at ${timeOf(date)}`);
  });

  it("dates anything before yesterday", () => {
    const date = new Date(2025, 5, 10, 23, 59);
    const text = formatTimestamp(date.getTime(), now);
    expect(text).toBe(`${date.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" })} at ${timeOf(date)}`);
    expect(text).toContain("2025");
    expect(text).not.toMatch(/^(Today|Yesterday)/);
  });

  it("keeps yesterday a calendar day across a month boundary", () => {
    const firstOfJuly = new Date(2025, 6, 1, 9, 0);
    expect(formatTimestamp(new Date(2025, 5, 30, 12, 0).getTime(), firstOfJuly)).toMatch(/^Yesterday at /);
    expect(formatTimestamp(new Date(2025, 5, 29, 23, 59).getTime(), firstOfJuly)).not.toMatch(/^Yesterday/);
  });

  it.each([["NaN", Number.NaN], ["a text", "soon"], ["null", null], ["undefined", undefined], ["out of range", 8.64e15 + 1]])(
    "gives Unknown time for %s",
    (_case, value) => {
      expect(formatTimestamp(value, now)).toBe("Unknown time");
    },
  );
});

describe("eventIdTime", () => {
  it.each([
    ["0190a5f2-3b4c-7def-8123-456789abcdef", 0x0190a5f23b4c],
    ["0190A5F2-3B4C-7DEF-B123-456789ABCDEF", 0x0190a5f23b4c],
    ["ffffffff-ffff-7fff-9fff-ffffffffffff", 0xffffffffffff],
  ])("reads the milliseconds of %s", (id, ms) => {
    expect(eventIdTime(id)).toBe(ms);
  });

  it.each([
    ["a version 4 UUID", "0190a5f2-3b4c-4def-8123-456789abcdef"],
    ["variant digit c", "0190a5f2-3b4c-7def-c123-456789abcdef"],
    ["no hyphens", "0190a5f23b4c7def8123456789abcdef"],
    ["trailing text", "0190a5f2-3b4c-7def-8123-456789abcdef0"],
    ["not a UUID", "event-1"],
    ["not a text", 42],
  ])("gives nothing for %s", (_case, id) => {
    expect(eventIdTime(id)).toBeUndefined();
  });
});

describe("formatPayload", () => {
  it.each([
    ["null", null, "No payload"],
    ["undefined", undefined, "No payload"],
    ["the empty text", "", "No payload"],
    ["plain text", "Client ID: 42", "Client ID: 42"],
    ["a compact JSON object", '{"id":"a","name":"b"}', '{\n  "id": "a",\n  "name": "b"\n}'],
    ["broken JSON", '{"id":', '{"id":'],
    ["markup", '<img src=x onerror="alert(1)">', '<img src=x onerror="alert(1)">'],
  ])("shows %s", (_case, payload, text) => {
    expect(formatPayload(payload)).toBe(text);
  });
});

describe("formatReleaseDate", () => {
  it("shows a text that is no date unchanged", () => {
    expect(formatReleaseDate("Unknown release date")).toBe("Unknown release date");
  });

  it("formats a parsable date like every other time", () => {
    const yesterdayNoon = new Date();
    yesterdayNoon.setDate(yesterdayNoon.getDate() - 1);
    yesterdayNoon.setHours(12, 0, 0, 0);
    expect(formatReleaseDate(yesterdayNoon.toISOString())).toMatch(/^Yesterday at /);
    expect(formatReleaseDate("2025-06-01T12:00:00Z")).toContain("2025 at ");
  });
});
