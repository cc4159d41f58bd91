// Driving the interface in the program's window through WebKit's WebDriver
// as a person would: elements found by what they show, real clicks, real
// key strokes (W3C actions), real wheel turns, and axe over the page.
import assert from "node:assert/strict";

import { axeImpacts, axeSource } from "../../frontend/browser_harness.mjs";
import { focusedRowShows, wheelTo } from "../../frontend/row_lists.mjs";
import { DEADLINE_MS, waitFor } from "./harness.mjs";

export const details = 'aside[aria-label="Details"]';
export const entities = 'nav[aria-label="Entities"]';
// The rows of the sidebar's servers list.
export const sidebarServers = `${entities} ul[aria-label="Servers"] button`;

// Scripts run in the page: each finds one element, or null, below `scope`
// (a CSS selector; the whole document when empty).
const finders = {
  // A visible button by its accessible name (aria-label, else its text).
  button: `const [scope, name] = arguments;
    const root = scope ? document.querySelector(scope) : document;
    if (!root) return null;
    return [...root.querySelectorAll("button")].find((b) =>
      (b.getAttribute("aria-label") ?? b.textContent.trim()) === name && b.getClientRects().length > 0) ?? null;`,
  // A button whose text holds `name` (a list row, an accordion item).
  buttonWith: `const [scope, name] = arguments;
    const root = scope ? document.querySelector(scope) : document;
    if (!root) return null;
    return [...root.querySelectorAll("button")].find((b) =>
      b.textContent.includes(name) && b.getClientRects().length > 0) ?? null;`,
  // The control of a label with this text.
  field: `const [scope, text] = arguments;
    const root = scope ? document.querySelector(scope) : document;
    if (!root) return null;
    return [...root.querySelectorAll("label")].find((l) => l.textContent.trim() === text)?.control ?? null;`,
  // A heading with this text.
  heading: `const [scope, text] = arguments;
    const root = scope ? document.querySelector(scope) : document;
    if (!root) return null;
    return [...root.querySelectorAll("h1, h2, h3")].find((h) => h.textContent.trim() === text) ?? null;`,
  // Any element whose own text is exactly `text` (a toast's title, a row).
  text: `const [scope, text] = arguments;
    const root = scope ? document.querySelector(scope) : document;
    if (!root) return null;
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.textContent.trim() === text && node.parentElement.getClientRects().length > 0) return node.parentElement;
    }
    return null;`,
};

// WebDriver's codes of the keys the tests press.
const keyCodes = {
  Tab: "\uE004",
  Enter: "\uE007",
  Escape: "\uE00C",
  Space: " ",
  PageUp: "\uE00E",
  PageDown: "\uE00F",
  End: "\uE010",
  Home: "\uE011",
  ArrowUp: "\uE013",
  ArrowDown: "\uE015",
  Shift: "\uE008",
};

function elementId(reference) {
  return Object.values(reference)[0];
}

// The same finders giving no element: whether there is one, or the middle
// of it in the window's coordinates once it is scrolled into view (null
// while something moves on the page, a dialog zooming in, or while another
// element, a toast passing over it, is on top there). A
// script's answer that is an element is kept by the driver (and keeps the
// element alive) until the page is left; these keep nothing.
const presence = (kind) => `const found = (function () { ${finders[kind]} }).apply(null, arguments); return found !== null;`;
const middle = (kind) => `const found = (function () { ${finders[kind]} }).apply(null, arguments);
  if (!found) return null;
  const moving = document.getAnimations().some((a) =>
    a.playState === "running" && a.effect?.getComputedTiming().iterations !== Infinity);
  if (moving) return null;
  found.scrollIntoView({ block: "nearest" });
  const box = found.getBoundingClientRect();
  const x = Math.round(box.left + box.width / 2), y = Math.round(box.top + box.height / 2);
  const top = document.elementFromPoint(x, y);
  return top && (top === found || found.contains(top)) ? { x, y } : null;`;

export class WindowPage {
  constructor(driver) {
    this.driver = driver;
    // The engine the readings of long lists take (../../frontend/row_lists.mjs).
    this.lists = { run: (body) => this.runAsync(body), turn: (box, deltaY) => this.wheel(box, deltaY, 1) };
  }

  /// Runs an asynchronous script; WebKit's driver now and then fails to
  /// read the answer of one ("Could not parse script result"), which is
  /// run again.
  async runAsync(script, args = []) {
    for (let tries = 1; ; tries++) {
      try {
        return await this.driver.executeAsync(script, args);
      } catch (error) {
        if (tries === 3 || !/Could not parse script result/.test(error.message)) throw error;
      }
    }
  }

  // Waits until `finder` finds its element; the WebDriver reference.
  find(kind, scope, name, timeout = DEADLINE_MS) {
    return waitFor(async () => (await this.driver.execute(finders[kind], [scope, name])) ?? null, timeout, `${kind} "${name}"`);
  }

  // Clicks as a user would; a toast passing over the element (they fade in
  // and out) makes the driver refuse the click, which is tried again.
  async click(kind, scope, name, timeout) {
    const element = await this.find(kind, scope, name, timeout);
    await waitFor(async () => {
      try {
        await this.driver.command("POST", `/element/${elementId(element)}/click`, {});
        return true;
      } catch (error) {
        if (/element click intercepted/.test(error.message)) return false;
        throw error;
      }
    }, DEADLINE_MS, `a click on ${kind} "${name}"`);
  }

  /// Waits until `finder` finds its element, holding no reference of it.
  async seen(kind, scope, name, timeout = DEADLINE_MS) {
    await waitFor(async () => (await this.driver.execute(presence(kind), [scope, name])) || null, timeout, `${kind} "${name}"`);
  }

  /// Clicks with the mouse in the middle of the element `finder` finds,
  /// once nothing else is on top of it there, holding no reference of it.
  async tap(kind, scope, name, timeout = DEADLINE_MS) {
    await this.tapAt(await waitFor(async () => this.driver.execute(middle(kind), [scope, name]), timeout, `${kind} "${name}" to click`));
  }

  /// Clicks with the mouse at `at` ({ x, y } in the window).
  async tapAt(at) {
    await this.driver.command("POST", "/actions", {
      actions: [{
        type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
        actions: [
          { type: "pointerMove", x: at.x, y: at.y, duration: 0 },
          { type: "pointerDown", button: 0 },
          { type: "pointerUp", button: 0 },
        ],
      }],
    });
  }

  async type(scope, label, text) {
    const element = await this.find("field", scope, label);
    await this.driver.command("POST", `/element/${elementId(element)}/clear`, {});
    await this.driver.command("POST", `/element/${elementId(element)}/value`, { text });
  }

  async gone(kind, scope, name) {
    await waitFor(async () => !(await this.driver.execute(presence(kind), [scope, name])), DEADLINE_MS, `${kind} "${name}" to go`);
  }

  /// Presses keys on whatever holds the focus: names of `keyCodes`, with
  /// "Shift+" in front for a chord.
  async press(...keys) {
    const actions = [];
    for (const key of keys) {
      const parts = key.split("+").map((part) => keyCodes[part]);
      assert.ok(parts.every(Boolean), `a key named ${key}`);
      for (const part of parts) actions.push({ type: "keyDown", value: part });
      for (const part of [...parts].reverse()) actions.push({ type: "keyUp", value: part });
    }
    await this.driver.command("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  }

  /// Types text into whatever holds the focus, key by key.
  async typeKeys(text) {
    const actions = [];
    for (const character of text) actions.push({ type: "keyDown", value: character }, { type: "keyUp", value: character });
    await this.driver.command("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  }

  /// Turns the mouse wheel `times` times by `deltaY` over the middle of the
  /// element `selector` finds. Each turn is an input source of its own:
  /// WebKit's WebDriver scrolls a wheel source by the difference between
  /// the delta asked for and the one asked before on that source, so a
  /// second turn by the same delta would scroll nothing.
  async wheel(selector, deltaY, times) {
    const box = await this.driver.execute(
      "const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };",
      [selector],
    );
    for (let i = 0; i < times; i++) {
      this.wheels = (this.wheels ?? 0) + 1;
      await this.driver.command("POST", "/actions", {
        actions: [{ type: "wheel", id: `wheel-${this.wheels}`, actions: [{ type: "scroll", x: box.x, y: box.y, deltaX: 0, deltaY, duration: 0 }] }],
      });
    }
  }

  /// Turns the wheel over `box` until the row of `selector` whose name
  /// begins with `text` shows in it (row_lists.mjs).
  wheelTo(box, selector, text, deltaY) {
    return wheelTo(this.lists, box, selector, text, deltaY);
  }

  /// The focus on the row whose name begins with `text`, shown in `box`.
  focusedRowShows(box, selector, text) {
    return focusedRowShows(this.lists, box, selector, text);
  }

  /// What the keyboard focus is on, as a person would name it.
  focused() {
    return this.driver.execute(`const element = document.activeElement;
      if (!element || element === document.body) return "the page";
      const label = element.getAttribute("aria-label") ?? (element.labels?.[0]?.textContent ?? "").trim();
      return element.tagName.toLowerCase() + " " + (label || element.textContent.trim());`);
  }

  /// Presses Tab (Shift+Tab when `back`) until the focus is on `wanted`, at
  /// most `most` times; the number of presses.
  async tabTo(wanted, most, { back = false } = {}) {
    const seen = [];
    for (let presses = 1; presses <= most; presses++) {
      await this.press(back ? "Shift+Tab" : "Tab");
      const now = await this.focused();
      seen.push(now);
      if (now === wanted) return presses;
    }
    assert.fail(`"${wanted}" is not reached in ${most} presses of ${back ? "Shift+Tab" : "Tab"}: ${seen.join(" → ")}`);
  }

  /// The focus is on `wanted`, or gets there within the shared deadline (a
  /// view takes it once its list has been read again).
  async focusIs(wanted) {
    const deadline = Date.now() + DEADLINE_MS;
    let now = await this.focused();
    while (now !== wanted && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      now = await this.focused();
    }
    assert.equal(now, wanted);
  }

  /// Axe over the page as it is now (injected once per page load; the
  /// driver's scripts are not held to the page's content security policy).
  async axeCheck(screen) {
    if (!(await this.driver.execute("return typeof window.axe === 'object'"))) {
      await this.driver.execute(`${axeSource}\nreturn typeof window.axe;`);
    }
    const findings = await this.driver.executeAsync(`const [impacts, done] = arguments;
      window.axe.run(document, { resultTypes: ["violations"] }).then(
        (result) => done(result.violations.filter((v) => impacts.includes(v.impact))
          .map((v) => v.id + " (" + v.impact + "): " + v.nodes.map((n) => n.target.join(" ") + " (" + n.failureSummary + ")").join(", "))),
        (error) => done(["axe failed: " + error]));`, [axeImpacts]);
    assert.deepEqual(findings, [], `accessibility findings on ${screen} in the window`);
  }
}

/// The roles WebKit computes for the lists on the page now that assistive
/// technology is shown (none behind a modal dialog), as "<the list's name,
/// or its first words>: <role>". A list's items are read first: WebKit
/// settles whether a list is a list by its items once it has read them, as a
/// screen reader does, and answers "list" for any list before that.
export async function listRoles(driver) {
  const lists = await driver.execute(`return [...document.querySelectorAll("ul, ol, [role=list]")]
    .filter((list) => !list.closest('[aria-hidden="true"], [inert]'));`);
  const roles = [];
  for (const list of lists) {
    const id = elementId(list);
    try {
      const [item] = await driver.command("POST", `/element/${id}/elements`, { using: "css selector", value: ":scope > li" });
      if (item) await driver.command("GET", `/element/${elementId(item)}/computedrole`);
      const name = (await driver.command("GET", `/element/${id}/computedlabel`)) ||
        (await driver.execute("return arguments[0].textContent.trim().slice(0, 24);", [list]));
      roles.push(`${name}: ${await driver.command("GET", `/element/${id}/computedrole`)}`);
    } catch (error) {
      // Gone meanwhile (the toasts' list once the last toast has left).
      if (!/stale element reference/.test(error.message)) throw error;
    }
  }
  return roles;
}
