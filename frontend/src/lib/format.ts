// Formatting shared by the screens.

/// A time in milliseconds since the Unix epoch as "Today at 14:05",
/// "Yesterday at 09:30" or "Mar 5, 2025 at 18:00" (in the web view's locale);
/// "Unknown time" for a value that is no valid date.
// Formatters are built once: building one per call costs far more than
// formatting, and the events card formats 200 times per reading.
let timeFormat: Intl.DateTimeFormat | undefined;
let dayFormat: Intl.DateTimeFormat | undefined;

/// Builds the formatters ahead of their first use. The web view's first
/// date formatter loads the locale's data, which takes far longer than a
/// render (tens of milliseconds); the events query does it while its first
/// reading is on the way.
export function prepareTimeFormats(): void {
  timeFormat ??= new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
  dayFormat ??= new Intl.DateTimeFormat(undefined, { year: "numeric", month: "short", day: "numeric" });
}

export function formatTimestamp(ms: unknown, now: Date = new Date()): string {
  if (typeof ms !== "number") return "Unknown time";
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return "Unknown time";
  timeFormat ??= new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
  const time = timeFormat.format(date);
  const todayMidnight = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const yesterdayMidnight = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (date >= todayMidnight) return `Today at ${time}`;
  if (date >= yesterdayMidnight) return `Yesterday at ${time}`;
  dayFormat ??= new Intl.DateTimeFormat(undefined, { year: "numeric", month: "short", day: "numeric" });
  const day = dayFormat.format(date);
  return `${day} at ${time}`;
}

const uuidV7 = /^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

/// The milliseconds carried by a version 7 UUID (its first 48 bits), or
/// undefined for any other text.
export function eventIdTime(id: unknown): number | undefined {
  if (typeof id !== "string" || !uuidV7.test(id)) return undefined;
  return Number.parseInt(id.slice(0, 8) + id.slice(9, 13), 16);
}

/// An event's time for display: from its id, else "Unknown time".
export function eventTimeText(id: unknown): string {
  const ms = eventIdTime(id);
  return ms === undefined ? "Unknown time" : formatTimestamp(ms);
}

/// An event payload as text: JSON indented by two spaces when it parses,
/// otherwise exactly as stored.
export function formatPayload(payload: unknown): string {
  if (payload === null || payload === undefined || payload === "") return "No payload";
  const text = typeof payload === "string" ? payload : JSON.stringify(payload);
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

/// A release date as the update check gives it: a parsable date is shown
/// like every other time, anything else unchanged.
export function formatReleaseDate(text: string): string {
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? text : formatTimestamp(ms);
}
