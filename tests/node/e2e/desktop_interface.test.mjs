// The web interface in the real `quillmesh` window on a virtual display,
// driven through WebKit's WebDriver with real input (clicks and key strokes):
// the Overview appears, one server is added through the form (discovered
// against server-everything, saved, listed), and every screen is checked by
// axe, its lists read as lists, and photographed in light and dark into
// <build>/frontend-screens/window-*.png for a person to look at; at the
// window's least size the cards hold their texts. The program
// listens on 127.0.0.1:11111, so this test locks that port in CTest.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  closeWindow, colourCount, decodePng, makeHome, quillmeshPath, startDisplay, startWindow, waitFor,
} from "./desktop_harness.mjs";
import { DEADLINE_MS, binaryDir, everythingStdioCommand, stopProcess } from "./harness.mjs";
import { WindowPage, details, entities, listRoles } from "./window_page.mjs";
import { cardOverflowScript } from "../../frontend/browser_harness.mjs";

const screenDir = path.join(binaryDir, "frontend-screens");

let display;
let window;
const home = makeHome();
before(async () => {
  display = await startDisplay();
  fs.mkdirSync(screenDir, { recursive: true });
  fs.rmSync(path.join(screenDir, "window-failure.png"), { force: true });
});
after(async () => {
  if (window && window.program.process.exitCode === null) await closeWindow(window);
  await stopProcess(display.process);
});

// The page in the window, driven as a person would.
let page;
const find = (...args) => page.find(...args);
const click = (...args) => page.click(...args);
const type = (...args) => page.type(...args);
const gone = (...args) => page.gone(...args);

// The window as it is now, written to window-<name>.png; it must show a
// page, not a blank area.
async function photograph(name) {
  // Dialogs and toasts settle first (fade and zoom).
  await window.driver.executeAsync(`const done = arguments[0];
    Promise.all(document.getAnimations()
      .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
      .map((a) => a.finished.catch(() => {}))).then(() => requestAnimationFrame(() => done(true)));`);
  const png = await window.driver.screenshot();
  fs.writeFileSync(path.join(screenDir, `window-${name}.png`), png);
  assert.ok(colourCount(decodePng(png)) > 20, `the ${name} screenshot shows a page`);
}

// Photographed and checked by axe; in the light theme (roles do not change
// with it), every list on it exposed as a list.
async function screenDone(name) {
  await photograph(name);
  await page.axeCheck(name);
  if (!name.endsWith("-light")) return;
  const roles = await listRoles(window.driver);
  assert.deepEqual(roles.filter((role) => !role.endsWith(": list")), [], `lists exposed as something else on ${name}: ${roles.join(", ")}`);
}

/// At the window's least size, with the settings open beside the overview:
/// no card's text reaches out of its card. The window is given back its
/// size at start. (The focus ring is checked in Chromium: under Xvfb without
/// a window manager the window never holds the input focus, and WebKit
/// matches no :focus in a page whose window is not active.)
async function leastSize(mode) {
  const { driver } = window;
  const size = await driver.command("GET", "/window/rect");
  await driver.command("POST", "/window/rect", { width: 1101, height: 800 });
  try {
    await waitFor(async () => (await driver.execute("return innerWidth + 'x' + innerHeight")) === "1101x800", DEADLINE_MS, "the least size");
    assert.deepEqual(await driver.execute(cardOverflowScript), [], `text out of its card at 1101x800, ${mode}`);
    await photograph(`least-size-${mode}`);
  } finally {
    await driver.command("POST", "/window/rect", { width: size.width, height: size.height });
  }
}

async function theme() {
  return window.driver.execute("return document.documentElement.className");
}

test("the interface in the program's window: the Overview, a server added through the form, every screen photographed", async () => {
  try {
    await walkThrough();
  } catch (error) {
    if (window) {
      const png = await window.driver.screenshot().catch(() => null);
      if (png) fs.writeFileSync(path.join(screenDir, "window-failure.png"), png);
    }
    throw error;
  }
});

async function walkThrough() {
  // A client application's configuration file for the scan to find.
  const config = path.join(home.home, ".config", "Claude", "claude_desktop_config.json");
  fs.mkdirSync(path.dirname(config), { recursive: true });
  fs.writeFileSync(config, JSON.stringify({ mcpServers: {} }));

  window = await startWindow(quillmeshPath, home.home, display.display);
  page = new WindowPage(window.driver);
  await find("heading", "", "Overview");
  await find("text", entities, "No servers yet");
  assert.equal(await theme(), "light");

  // One stdio server, typed into the form, discovered, saved and listed.
  await click("button", entities, "Add server");
  await find("heading", details, "Add server");
  await type(details, "Name", "Everything");
  await type(details, "Command", everythingStdioCommand());
  await click("button", details, "Discover");
  await find("text", "", "Discovery complete", 40_000);
  await find("buttonWith", details, "Tools");
  await screenDone("server-form-light");
  await click("button", details, "Add server");
  await find("text", "", "Server added");
  await find("heading", details, "Everything");
  await find("button", entities, "Everything");
  const servers = (await window.driver.invoke("get_servers")).ok;
  assert.deepEqual(servers.data.servers.map((s) => [s.name, s.command]), [["Everything", everythingStdioCommand()]]);
  assert.ok(servers.data.servers[0].discovered.tools.length > 0);

  // The scan finds the client file.
  await click("button", entities, "Scan for clients");
  await find("buttonWith", entities, "Claude Desktop");

  // Every screen, in light and then in dark.
  for (const mode of ["light", "dark"]) {
    if (mode === "dark") {
      await click("button", "", "Settings");
      await click("button", details, "Dark");
      await waitFor(async () => (await theme()) === "dark", DEADLINE_MS, "the dark theme");
    }
    await click("button", details, "Close details");
    await screenDone(`overview-${mode}`);

    await click("button", entities, "Everything");
    await find("heading", details, "Everything");
    // The tools open, with their schemas' blocks.
    await click("buttonWith", details, "Tools");
    await find("text", details, "echo");
    await screenDone(`server-view-${mode}`);
    await click("button", details, "Edit Everything");
    await find("heading", details, "Edit Everything");
    await screenDone(`server-form-edit-${mode}`);
    await click("button", details, "Cancel");
    await click("button", details, "Remove Everything");
    await find("text", "", "Remove server?");
    await screenDone(`remove-server-${mode}`);
    await click("button", "[role=dialog]", "Cancel");
    await gone("text", "", "Remove server?");

    await click("buttonWith", entities, "Claude Desktop");
    await find("heading", details, "Claude Desktop");
    await screenDone(`client-view-${mode}`);
    await click("button", details, "Edit Claude Desktop");
    await find("heading", details, "Edit Claude Desktop");
    await screenDone(`client-form-${mode}`);
    await click("button", details, "Cancel");

    // The newest event (the scan records none; the save and the discovery do).
    await click("buttonWith", 'section[aria-labelledby="events-title"]', "server.");
    await find("text", details, "Payload");
    await screenDone(`event-view-${mode}`);

    await click("button", "", "Settings");
    await find("heading", details, "Settings");
    await screenDone(`settings-${mode}`);
    await leastSize(mode);
  }
  assert.equal(await theme(), "dark");
  assert.equal((await closeWindow(window)).status, 0);
}
