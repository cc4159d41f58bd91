// The built interface in Chromium over the real command table (as the
// click-through): a confirmation drawn where it stands for its whole opening
// and closing; the focus ring standing out at 3:1 or more from every surface
// it is drawn on, in both themes; and, with 1,500 servers, every list exposed
// as a list and a removal that leaves the focus on the removed row's
// neighbour with the list where it was.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import {
  assertDialogInPlace, assertLists, dialogFramesScript, dialogRestsScript, inPage, noteDialogFramesScript, openBrowser, seen, startBackend,
  storeServers, toast, until,
} from "./browser_harness.mjs";
import { focusedRowShows, readings, settledRows } from "./row_lists.mjs";

const entities = 'nav[aria-label="Entities"]';
const sidebarServers = `${entities} ul[aria-label="Servers"] button`;
const sidebarClients = `${entities} ul[aria-label="Clients"] button`;

// Every client application's configuration file the scan looks for, below
// the temporary HOME: one client each.
async function plantClientFiles(backend, home) {
  const templates = (await backend.call("get_client_templates", {})).data.templates;
  for (const template of templates) {
    const configPath = template.configTemplate.replaceAll("{home}", home);
    fs.mkdirSync(path.dirname(configPath), { recursive: true });
    fs.writeFileSync(configPath, JSON.stringify({ mcpServers: {} }));
  }
  return templates.map((template) => template.name);
}

test("a confirmation is drawn where it rests through its whole opening and closing", { timeout: 120_000 }, async () => {
  const env = await startBackend();
  await storeServers(env.backend, 3);
  const { page, pageErrors, close } = await openBrowser(env.server);
  try {
    await page.goto(env.server.url);
    await page.locator(entities).getByRole("button", { name: "Server 0001" }).click();
    const dialog = page.getByRole("dialog", { name: "Remove server?" });
    // Opened by the mouse and closed by Cancel, then opened by the keyboard
    // and closed by Escape.
    for (const [open, shut] of [["click", "Cancel"], ["Enter", "Escape"]]) {
      await inPage(page, noteDialogFramesScript);
      const remove = page.getByRole("button", { name: "Remove Server 0001" });
      if (open === "click") await remove.click();
      else await remove.press("Enter");
      await seen(dialog);
      await until(() => inPage(page, dialogRestsScript), "the confirmation at rest");
      if (shut === "Cancel") await dialog.getByRole("button", { name: "Cancel" }).click();
      else await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assertDialogInPlace(await inPage(page, dialogFramesScript), `the confirmation opened by ${open} and closed by ${shut}`);
    }
    assert.deepEqual(pageErrors, []);
  } finally {
    await close();
    await env.close();
  }
});

// In page, with the keyboard focus on a control once everything has stopped
// moving: the ring's colour and that of the surface it is drawn on (the
// control's own background for a ring drawn inside its edges, else what
// shows behind the control), each as drawn, [r, g, b], with the ring faded by
// the opacity of the control and of what holds it, and their contrast ratio.
const ringContrastScript = `const done = arguments[arguments.length - 1];
  const element = document.activeElement;
  const moving = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
  Promise.all(moving.map((animation) => animation.finished.catch(() => {}))).then(() => {
    const text = getComputedStyle(element).boxShadow;
    const shadows = [];
    let depth = 0, start = 0;
    for (let i = 0; i < text.length; i++) {
      if (text[i] === "(") depth++;
      else if (text[i] === ")") depth--;
      else if (text[i] === "," && depth === 0) { shadows.push(text.slice(start, i).trim()); start = i + 1; }
    }
    shadows.push(text.slice(start).trim());
    const ring = shadows.find((shadow) => /(^|\\s)0px 0px 0px 3px(\\s|$)/.test(shadow));
    if (!ring) return done({ error: "no ring 3 px wide: " + text });
    const inset = /(^|\\s)inset(\\s|$)/.test(ring);
    const colour = ring.replace(/(^|\\s)inset(\\s|$)/, " ").replace(/-?[\\d.]+px/g, "").trim();

    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    // The colours painted one over the other on the window's white, as drawn.
    const paint = (layers) => {
      context.clearRect(0, 0, 1, 1);
      for (const [fill, alpha] of [["#fff", 1], ...layers]) {
        context.globalAlpha = alpha;
        context.fillStyle = fill;
        context.fillRect(0, 0, 1, 1);
      }
      return [...context.getImageData(0, 0, 1, 1).data.slice(0, 3)];
    };
    const opaque = (fill) => {
      context.clearRect(0, 0, 1, 1);
      context.globalAlpha = 1;
      context.fillStyle = fill;
      context.fillRect(0, 0, 1, 1);
      return context.getImageData(0, 0, 1, 1).data[3] === 255;
    };
    // The backgrounds from the surface's element out to the first opaque one.
    const backgrounds = [];
    let fade = 1;
    for (let at = inset ? element : element.parentElement; at; at = at.parentElement) {
      const fill = getComputedStyle(at).backgroundColor;
      backgrounds.unshift([fill, 1]);
      if (opaque(fill)) break;
    }
    for (let at = element; at && !(at !== element && opaque(getComputedStyle(at).backgroundColor)); at = at.parentElement) {
      fade *= Number(getComputedStyle(at).opacity);
    }
    const surface = paint(backgrounds);
    const drawn = paint([...backgrounds, [colour, fade]]);
    const luminance = (rgb) => {
      const [r, g, b] = rgb.map((v) => (v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const [light, dark] = [luminance(surface), luminance(drawn)].sort((a, b) => b - a);
    done({ ring: drawn, surface, fade, inset, contrast: (light + 0.05) / (dark + 0.05), focusVisible: element.matches(":focus-visible") });
  });`;

test("the focus ring stands out at 3:1 or more from every surface it is drawn on, in both themes", { timeout: 180_000 }, async () => {
  const env = await startBackend();
  await storeServers(env.backend, 3);
  const { page, pageErrors, close } = await openBrowser(env.server);
  const details = page.getByRole("complementary", { name: "Details" });
  const sidebar = page.locator(entities);
  const events = page.locator('section[aria-labelledby="events-title"]');
  const dialog = page.getByRole("dialog", { name: "Remove server?" });
  // The control `locator` finds, given the focus by the keyboard: focused,
  // then Shift+Tab and Tab back to it.
  const keyboardFocus = async (locator) => {
    await locator.focus();
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    assert.ok(await locator.evaluate((element) => element === document.activeElement), "the focus back on the control");
  };
  // Where the ring is drawn: what opens the place (when the step before has
  // not), and the control that takes the focus there.
  const surfaces = [
    { surface: "a card (the settings' appearance)", open: () => page.getByRole("button", { name: "Settings", exact: true }).click(), control: () => details.getByRole("button", { name: "System" }) },
    { surface: "the details view", control: () => details.getByRole("button", { name: "Close details" }) },
    { surface: "the sidebar", control: () => sidebar.getByRole("button", { name: "Server 0001" }) },
    {
      surface: "the selected event's row (inside its edges)",
      open: () => events.getByRole("button", { name: /server\.created/ }).first().click(),
      control: () => events.locator("button[aria-current=true]"),
    },
    {
      surface: "an input",
      open: async () => {
        await sidebar.getByRole("button", { name: "Server 0001" }).click();
        await details.getByRole("button", { name: "Edit Server 0001" }).click();
      },
      control: () => details.getByLabel("Name", { exact: true }),
    },
    {
      surface: "a dialog",
      open: async () => {
        await details.getByRole("button", { name: "Cancel" }).click();
        await details.getByRole("button", { name: "Remove Server 0001" }).click();
      },
      control: () => dialog.getByRole("button", { name: "Cancel" }),
    },
    { surface: "a dialog (its close button)", control: () => dialog.getByRole("button", { name: "Close" }) },
  ];
  try {
    await page.goto(env.server.url);
    await seen(sidebar.getByRole("button", { name: "Server 0001" }));
    await seen(events.getByRole("button", { name: /server\.created/ }).first());
    const weak = [];
    for (const theme of ["Light", "Dark"]) {
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      await details.getByRole("button", { name: theme, exact: true }).click();
      await until(() => page.evaluate((theme) => document.documentElement.classList.contains(theme), theme.toLowerCase()), `the ${theme} theme`);
      for (const { surface, open, control } of surfaces) {
        if (open) await open();
        await keyboardFocus(await seen(control()));
        const reading = await inPage(page, ringContrastScript);
        assert.ok(!reading.error, `${surface}, ${theme}: ${reading.error}`);
        assert.ok(reading.focusVisible, `the ring shows on ${surface}, ${theme}`);
        if (reading.contrast < 3) {
          weak.push(`${surface}, ${theme}: ${reading.contrast.toFixed(2)}:1 (ring ${reading.ring} at ${reading.fade} on ${reading.surface})`);
        }
      }
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
    }
    assert.deepEqual(weak, [], "rings under 3:1");
    assert.deepEqual(pageErrors, []);
  } finally {
    await close();
    await env.close();
  }
});

// The roles Chromium computes for what `selector` finds, as "<the element's
// name, or its first words>: <role>".
async function computedRoles(page, selector) {
  const names = await page.evaluate((selector) => [...document.querySelectorAll(selector)]
    .map((element) => element.getAttribute("aria-label") ?? element.textContent.trim().slice(0, 24)), selector);
  const session = await page.context().newCDPSession(page);
  try {
    const { root } = await session.send("DOM.getDocument", { depth: 0 });
    const { nodeIds } = await session.send("DOM.querySelectorAll", { nodeId: root.nodeId, selector });
    const roles = [];
    for (const [index, nodeId] of nodeIds.entries()) {
      const { nodes } = await session.send("Accessibility.getPartialAXTree", { nodeId, fetchRelatives: false });
      roles.push(`${names[index]}: ${nodes[0]?.role?.value}`);
    }
    return roles;
  } finally {
    await session.detach();
  }
}

test("1,500 servers: every list is a list, and a removal leaves the focus on the removed row's neighbour with the list where it was", { timeout: 240_000 }, async () => {
  const env = await startBackend();
  const clientNames = await plantClientFiles(env.backend, env.home);
  const count = 1500;
  await storeServers(env.backend, count);
  const { page, pageErrors, close } = await openBrowser(env.server, { viewport: { width: 1200, height: 800 } });
  const lists = { run: (body) => inPage(page, body) };
  const details = page.getByRole("complementary", { name: "Details" });
  const sidebarTop = () => page.locator(entities).evaluate((box) => box.scrollTop);
  try {
    await page.goto(env.server.url);
    await seen(page.locator(entities).getByRole("button", { name: "Server 0000" }));
    await seen(page.locator(sidebarClients).first());

    // The sidebar's lists, the events and the client form's switches.
    await page.locator(sidebarClients).first().click();
    await details.getByRole("button", { name: /^Edit / }).click();
    await seen(details.getByRole("switch", { name: /Server 0000/ }));
    assertLists(await computedRoles(page, "ul, ol, [role=list]"), "in Chromium");
    await details.getByRole("button", { name: "Cancel" }).click();

    // Each removed by its dialog, from where the sidebar stands: the last
    // server with the sidebar at its end, one in the middle, the last client.
    // A row shows its name (a client's after its status, read aloud only).
    const clientRows = (await page.locator(sidebarClients).allTextContents()).map((text) => text.trim());
    const clientName = (row) => clientNames.find((name) => row.endsWith(name));
    const cases = [
      { row: `Server ${count - 1}`, rows: sidebarServers, kind: "server", neighbour: `Server ${count - 2}`, at: "end" },
      { row: "Server 0750", rows: sidebarServers, kind: "server", neighbour: "Server 0751", at: 750 },
      { row: clientRows.at(-1), rows: sidebarClients, kind: "client", neighbour: clientRows.at(-2), at: "end" },
    ];
    for (const removal of cases) {
      const name = removal.kind === "server" ? removal.row : clientName(removal.row);
      await page.locator(entities).evaluate((box, at) => {
        const list = box.querySelector('ul[aria-label="Servers"]');
        const offset = list.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
        box.scrollTop = at === "end" ? box.scrollHeight : offset + at * 32 - box.clientHeight / 2;
      }, removal.at);
      const shown = await settledRows(lists, removal.rows, readings.rowInBox, [entities, removal.row]);
      assert.ok(shown.shown, `"${removal.row}" shows in the sidebar`);
      assert.equal(shown.atEnd, removal.at === "end");
      await page.locator(removal.rows, { hasText: removal.row }).click();
      const before = await sidebarTop();
      await details.getByRole("button", { name: `Remove ${name}` }).click();
      const dialog = page.getByRole("dialog", { name: `Remove ${removal.kind}?` });
      await dialog.getByRole("button", { name: `Remove ${removal.kind}` }).click();
      await dialog.waitFor({ state: "detached" });
      await seen(toast(page, removal.kind === "server" ? "Server removed" : "Client removed"));

      const focused = await focusedRowShows(lists, entities, removal.rows, removal.neighbour);
      assert.equal(focused.name, removal.neighbour);
      const place = await settledRows(lists, removal.rows, readings.rowInBox, [entities, removal.neighbour]);
      if (removal.at === "end") assert.ok(place.atEnd, `the sidebar still at its end after "${name}" went`);
      else assert.equal(place.top, before, `the sidebar where it stood after "${name}" went`);
    }
    assert.deepEqual(pageErrors, []);
  } finally {
    await close();
    await env.close();
  }
});
