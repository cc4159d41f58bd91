// Reading the interface's long lists (the sidebar's servers and clients, the
// client form's switches, the events) in either engine: Chromium through
// playwright-core, the program's window through WebKit's WebDriver. Such a
// list builds only the rows in and near the box that scrolls it, and builds
// them a frame or two after the box has scrolled (the box's scroll event,
// then the render), so a reading taken as soon as the box has moved can
// miss rows that are about to be there. Every reading here waits until the
// list has settled first.
//
// An engine is { run(body), turn(box, deltaY) }: `run` runs a function body
// in the page as an asynchronous script (its last argument the callback) and
// gives what it hands on; `turn` turns the mouse wheel once by `deltaY` over
// the middle of the element `box` finds.
import assert from "node:assert/strict";

import { DEADLINE_MS, waitFor } from "../node/e2e/harness.mjs";

/// A function body that waits until the rows `selector` finds have settled,
/// then hands on { settled: true, value }, `value` being what `reading` (the
/// text of a function of the rows and `args`) makes of them; or
/// { settled: false } when they never do. Settled: in every list that holds
/// one of them, each row that the list's box shows is built, and two
/// animation frames in a row leave the rows alike (the same rows, with the
/// same text and state, in the same places).
export const settledRowsScript = (selector, reading, args = []) => `const done = arguments[arguments.length - 1];
  const rows = () => [...document.querySelectorAll(${JSON.stringify(selector)})];
  const item = (row) => row.closest("li[aria-posinset]");
  // Whether every row a list's box shows is built: the rows stand at
  // (position - 1) × their height in a list as high as all of them.
  const whole = (list) => {
    const items = [...list.children].filter((child) => child.matches("li[aria-posinset]"));
    if (items.length === 0) return true;
    const count = Number(items[0].getAttribute("aria-setsize"));
    const frame = list.getBoundingClientRect();
    const box = list.closest("[data-scroll-box]");
    const view = box ? box.getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
    const top = Math.max(frame.top, view.top) + 0.5, bottom = Math.min(frame.bottom, view.bottom) - 0.5;
    if (!(count > 0) || bottom <= top) return true;
    const rowPx = frame.height / count;
    const built = new Set(items.map((li) => Number(li.getAttribute("aria-posinset"))));
    for (let position = Math.floor((top - frame.top) / rowPx) + 1; position <= Math.min(count, Math.ceil((bottom - frame.top) / rowPx)); position++) {
      if (!built.has(position)) return false;
    }
    return true;
  };
  const look = () => {
    const found = rows();
    const lists = new Set(found.map(item).filter(Boolean).map((li) => li.parentElement));
    if (![...lists].every(whole)) return null;
    return JSON.stringify(found.map((row) => [
      row.id, (item(row) ?? row).textContent, row.getAttribute("aria-checked"), Math.round(row.getBoundingClientRect().top),
    ]));
  };
  let last = look();
  let tries = 0;
  const next = () => requestAnimationFrame(() => requestAnimationFrame(() => {
    const now = look();
    if (now !== null && now === last) return done({ settled: true, value: (${reading})(rows(), ...${JSON.stringify(args)}) });
    last = now;
    if (++tries === 200) return done({ settled: false });
    next();
  }));
  next();`;

/// What `reading` makes of the rows `selector` finds once they have settled
/// (settledRowsScript); rows that never settle fail.
export async function settledRows(engine, selector, reading, args = []) {
  const answer = await engine.run(settledRowsScript(selector, reading, args));
  assert.ok(answer.settled, `the rows of ${selector} settle`);
  return answer.value;
}

/// Readings for settledRows.
export const readings = {
  /// How many rows are built.
  count: "(rows) => rows.length",
  /// The switches' states: { id: aria-checked }.
  switches: `(rows) => Object.fromEntries(rows.map((row) => [row.id, row.getAttribute("aria-checked")]))`,
  /// Whether the row whose name (its label's text, else its own) begins
  /// with `text` is built and wholly inside the box `box`, and where the
  /// box has scrolled: { shown, top, atEnd }.
  rowInBox: `(rows, box, text) => {
    const element = document.querySelector(box);
    const frame = element.getBoundingClientRect();
    const row = rows.find((row) => (row.labels?.[0] ?? row).textContent.trim().startsWith(text));
    const at = row?.getBoundingClientRect();
    return {
      shown: Boolean(at) && at.top >= frame.top - 0.5 && at.bottom <= frame.bottom + 0.5,
      top: element.scrollTop,
      atEnd: element.scrollTop + element.clientHeight >= element.scrollHeight - 1,
    };
  }`,
  /// The focused element's name (its label's text, else its own), its
  /// place in its list, and whether it is wholly inside the box `box`.
  focusedInBox: `(rows, box) => {
    const element = document.activeElement;
    const frame = document.querySelector(box).getBoundingClientRect();
    const at = element.getBoundingClientRect();
    return {
      name: ((element.labels?.[0] ?? element).textContent ?? "").trim(),
      position: element.closest("li[aria-posinset]")?.getAttribute("aria-posinset") ?? null,
      inView: at.top >= frame.top - 0.5 && at.bottom <= frame.bottom + 0.5,
    };
  }`,
};

/// Turns the wheel over `box` by `deltaY` at a time, each turn once the one
/// before has scrolled it, until the row of `selector` whose name begins
/// with `text` shows in it; the box's end reached with the rows settled and
/// the row not shown fails.
export async function wheelTo(engine, box, selector, text, deltaY) {
  for (;;) {
    const now = await settledRows(engine, selector, readings.rowInBox, [box, text]);
    if (now.shown) return;
    assert.ok(deltaY > 0 ? !now.atEnd : now.top > 0, `"${text}" not shown in ${box} by the time the wheel reached its end`);
    await engine.turn(box, deltaY);
    await waitFor(async () => (await engine.run(`arguments[arguments.length - 1](document.querySelector(${JSON.stringify(box)}).scrollTop);`)) !== now.top,
      DEADLINE_MS, `${box} to scroll`);
  }
}

/// Waits until the focus is on the row of `selector` whose name begins with
/// `text`, then the row shows inside `box` once the rows have settled; the
/// reading (focusedInBox's).
export async function focusedRowShows(engine, box, selector, text) {
  const focused = await waitFor(async () => {
    const now = await settledRows(engine, selector, readings.focusedInBox, [box]);
    return now.name.startsWith(text) ? now : null;
  }, DEADLINE_MS, `the focus on "${text}"`);
  assert.ok(focused.inView, `the focused row "${text}" shows in ${box}`);
  return focused;
}
