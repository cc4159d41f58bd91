// The interface in the program's window with real key strokes and wheel
// turns through WebKit's WebDriver: the whole job done with the keyboard
// alone (a stdio server added, discovered and saved, a client given it and
// its connector, the server's removal asked, let go and confirmed), with
// the Tab presses between the steps counted; and 1,500 stored servers, each
// reached by wheel and by keys in the sidebar and in the client form (the
// first, the middle, the last), while the page itself stays put and the
// window stays whole. The program listens on
// 127.0.0.1:11111, so this test locks that port in CTest.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { LineBackend } from "../../frontend/interface_server.mjs";
import { storeServers } from "../../frontend/browser_harness.mjs";
import { readings, settledRows } from "../../frontend/row_lists.mjs";
import {
  closeWindow, colourCount, decodePng, makeHome, quillmeshPath, startWindow, whileAlive, windowSession,
} from "./desktop_harness.mjs";
import { DEADLINE_MS, binaryDir, everythingStdioCommand, waitFor } from "./harness.mjs";
import { WindowPage, details, entities, sidebarServers } from "./window_page.mjs";

const commandTool = path.join(binaryDir, "bin", "qm_command");

const session = windowSession();
// The window of the test that runs: the page readers below use it.
let window;

// A client application's configuration file where the scan looks for the
// first client template.
function plantClientFile(home) {
  const config = path.join(home, ".config", "Claude", "claude_desktop_config.json");
  fs.mkdirSync(path.dirname(config), { recursive: true });
  fs.writeFileSync(config, JSON.stringify({ mcpServers: {} }));
  return config;
}

// The program's own storage, filled before its window opens.
async function withStorage(home, fill) {
  const backend = new LineBackend([commandTool, "--lines", "--data-dir", home.dataDir], { env: { ...process.env, HOME: home.home } });
  try {
    return await fill(backend);
  } finally {
    await backend.close();
  }
}

test("the keyboard alone, in the window: a server added, discovered and saved, a client given it and its connector", async () => {
  const home = makeHome();
  const config = plantClientFile(home.home);
  window = session.window = await startWindow(quillmeshPath, home.home, session.display.display);
  const page = new WindowPage(window.driver);
  await whileAlive(window, () => keyboardWalk(page, config));
  assert.equal((await closeWindow(window)).status, 0);
});

async function keyboardWalk(page, config) {
  await page.find("heading", "", "Overview");
  await page.find("buttonWith", entities, "Claude Desktop");

  await page.tabTo("button Add server", 4);
  await page.press("Enter");
  await page.find("heading", details, "Add server");
  await page.focusIs("input Name");
  await page.typeKeys("Everything");
  await page.tabTo("input Command", 2);
  await page.typeKeys(everythingStdioCommand());
  await page.tabTo("button Discover", 3);
  await page.press("Enter");
  await page.find("text", "", "Discovery complete", 40_000);
  await page.focusIs("button Discover");

  await page.tabTo("button Add server", 8);
  await page.press("Enter");
  await page.find("text", "", "Server added");
  await page.find("heading", details, "Everything");
  await page.focusIs("h2 Everything");

  await page.tabTo("button Close details", 3);
  await page.press("Enter");
  await page.focusIs("button Add server");
  const clientRow = await window.driver.execute(
    `return [...document.querySelectorAll('${entities} button')].find((b) => b.textContent.includes("Claude Desktop")).textContent.trim();`,
  );
  await page.tabTo(`button ${clientRow}`, 4);
  await page.press("Enter");
  await page.find("heading", details, "Claude Desktop");
  await page.focusIs("h2 Claude Desktop");
  await page.tabTo("button Edit Claude Desktop", 1);
  await page.press("Enter");
  await page.find("heading", details, "Edit Claude Desktop");
  await page.focusIs("input Name");
  await page.tabTo("button Everything stdio", 2);
  await page.press("Space");
  await page.tabTo("button Save changes", 2);
  await page.press("Enter");
  await page.find("text", "", "Client updated");
  await page.find("heading", details, "Claude Desktop");
  await page.focusIs("h2 Claude Desktop");

  await page.tabTo("button Install connector", 5);
  await page.press("Enter");
  await page.find("text", "", "Connector installed");
  await page.find("button", details, "Uninstall connector");
  await page.focusIs("button Uninstall connector");

  const servers = (await window.driver.invoke("get_servers")).ok.data.servers;
  assert.deepEqual(servers.map((s) => s.name), ["Everything"]);
  const clients = (await window.driver.invoke("scan_clients")).ok.data.clients;
  const ids = (await window.driver.invoke("get_client_server_ids", { id: clients[0].id })).ok.data.serverIds;
  assert.deepEqual(ids, [servers[0].id]);
  assert.deepEqual(JSON.parse(fs.readFileSync(config, "utf8")).mcpServers.quillmesh.args, ["--client-id", clients[0].id]);

  // The server's removal asked and let go, by Escape and by Cancel: the
  // focus goes back to the button that asked, and Tab goes on from there.
  await window.driver.execute(
    `[...document.querySelectorAll('${entities} button')].find((b) => b.textContent.trim() === "Everything").focus();`,
  );
  await page.press("Enter");
  await page.find("heading", details, "Everything");
  await page.tabTo("button Remove Everything", 2);
  for (const close of ["Escape", "Enter"]) {
    await page.press("Enter");
    await page.find("heading", "[role=dialog]", "Remove server?");
    await page.focusIs("button Cancel");
    await page.press(close);
    await page.gone("button", "[role=dialog]", "Cancel");
    await page.focusIs("button Remove Everything");
  }
  await page.tabTo("button Close details", 1);
  await page.tabTo("button Remove Everything", 1, { back: true });

  // Confirmed: the focus goes back to the servers list, whose row of the
  // removed server is gone.
  await page.press("Enter");
  await page.find("heading", "[role=dialog]", "Remove server?");
  await page.focusIs("button Cancel");
  await page.tabTo("button Remove server", 1);
  await page.press("Enter");
  await page.find("text", "", "Server removed");
  await page.gone("button", "[role=dialog]", "Cancel");
  await waitFor(async () => /^button (Servers|Add server)/.test(await page.focused()), DEADLINE_MS, "the focus in the servers section");
}

// The scroll positions of the page and of every element from the app's root
// up, the page's height, where the Overview's heading is and how far the
// sidebar's list has scrolled.
const pageState = () =>
  window.driver.execute(`const scrolled = [document.scrollingElement.scrollTop];
    for (let element = document.getElementById("root"); element; element = element.parentElement) scrolled.push(element.scrollTop);
    scrolled.push(document.getElementById("root").firstElementChild.scrollTop);
    return {
      scrolled: scrolled.filter((top) => top !== 0),
      pageHeight: document.documentElement.scrollHeight,
      windowHeight: window.innerHeight,
      headingTop: Math.round(document.querySelector("h1").getBoundingClientRect().top),
      sidebarTop: document.querySelector('${entities}').scrollTop,
    };`);

/// Nothing but the boxes scrolled, the window shows the page, and the
/// Overview stays where it was (unless its own pane was scrolled).
async function assertWhole(start, what, { overviewScrolled = false } = {}) {
  const now = await pageState();
  assert.deepEqual(now.scrolled, [], `nothing but the boxes scrolled after ${what}`);
  assert.ok(now.pageHeight <= now.windowHeight, `the page is ${now.pageHeight} px high in a ${now.windowHeight} px window after ${what}`);
  if (!overviewScrolled) assert.equal(now.headingTop, start.headingTop, `the Overview stays where it was after ${what}`);
  const png = await window.driver.screenshot();
  assert.ok(colourCount(decodePng(png)) > 20, `the window shows the page after ${what}`);
  return now;
}

const formBox = `${details} [data-scroll-box]`;
const formRows = `${details} [role=switch]`;
const pad = (i) => String(i).padStart(4, "0");

test("1,500 servers in the window: the sidebar and the client form reach every one by keys and by wheel, a flip changes one switch, the page never scrolls", async () => {
  const home = makeHome({ inMemory: true });
  plantClientFile(home.home);
  const ids = await withStorage(home, (backend) => storeServers(backend, 1500));
  window = session.window = await startWindow(quillmeshPath, home.home, session.display.display);
  const page = new WindowPage(window.driver);
  try {
    await whileAlive(window, () => manyServers(page, ids), 200_000);
    assert.equal((await closeWindow(window)).status, 0);
  } finally {
    fs.rmSync(home.home, { recursive: true, force: true });
  }
});

async function manyServers(page, ids) {
  const count = ids.length;
  const middle = `Server ${pad(count / 2)}`;
  const last = `Server ${pad(count - 1)}`;
  await page.find("button", entities, "Server 0000");
  const start = await pageState();
  assert.deepEqual(start.scrolled, []);
  assert.ok(start.pageHeight <= start.windowHeight, `the page is ${start.pageHeight} px high`);
  const built = await settledRows(page.lists, sidebarServers, readings.count);
  assert.ok(built < 60, `${built} sidebar rows built`);

  // The wheel: the middle, far past the end, back to the first.
  for (const [text, deltaY] of [[middle, 200], [last, 1200], ["Server 0000", -1200]]) await page.wheelTo(entities, sidebarServers, text, deltaY);
  await assertWhole(start, "wheeling the sidebar");

  // The keys from the list's stop: End, Home, Page Down to the middle.
  await page.tabTo("button Server 0000", 4);
  await page.press("End");
  await page.focusedRowShows(entities, sidebarServers, last);
  await assertWhole(start, "End in the sidebar's list");
  await page.press("Home");
  await page.focusedRowShows(entities, sidebarServers, "Server 0000");
  await page.press(...Array(count / 2 / 10).fill("PageDown"));
  await page.focusedRowShows(entities, sidebarServers, middle);
  await assertWhole(start, "Page Down in the sidebar's list");

  // The client form lists the 1,500 as switches; its body scrolls by itself.
  await page.click("buttonWith", entities, "Claude Desktop");
  await page.click("button", details, "Edit Claude Desktop");
  await page.find("field", details, "Server 0000 stdio");
  await page.focusIs("input Name");
  // Each name, cut to one line, shows its letters whole: its box is as
  // high as what it holds.
  const clipped = await settledRows(page.lists, formRows, `(rows) => rows.map((row) => row.closest("li").querySelector(".truncate"))
    .filter((name) => name.scrollHeight > name.clientHeight).map((name) => name.textContent).slice(0, 3)`);
  assert.deepEqual(clipped, [], "names whose tops are cut off");
  await page.tabTo("button Server 0000 stdio", 1);
  await page.press("End");
  await page.focusedRowShows(formBox, formRows, last);
  await page.press("Home", ...Array(count / 2 / 10).fill("PageDown"));
  await page.focusedRowShows(formBox, formRows, middle);

  // A flip changes exactly that switch, of every switch built.
  const switches = () => settledRows(page.lists, formRows, readings.switches);
  const before = await switches();
  await page.press("Space");
  await waitFor(async () => (await switches())[`client-server-${ids[count / 2]}`] === "true", DEADLINE_MS, "the switch on");
  const after = await switches();
  assert.deepEqual(Object.keys(after).filter((id) => after[id] !== before[id]), [`client-server-${ids[count / 2]}`]);
  assert.deepEqual(Object.keys(after).sort(), Object.keys(before).sort(), "the same switches built");

  for (const [text, deltaY] of [["Server 0000", -1500], [last, 1500], [middle, -200]]) await page.wheelTo(formBox, formRows, text, deltaY);
  await assertWhole(start, "wheeling the client form");
  await page.axeCheck("the client form with 1,500 servers");
  await page.click("button", details, "Save changes");
  await page.find("text", "", "Client updated");
  const client = (await window.driver.invoke("scan_clients")).ok.data.clients[0];
  assert.deepEqual((await window.driver.invoke("get_client_server_ids", { id: client.id })).ok.data.serverIds, [ids[count / 2]]);
  // And the overview pane past its end.
  await page.wheel("main", 1500, 20);
  await assertWhole(start, "wheeling the overview", { overviewScrolled: true });
}
