// The interface in the program's window through WebKit's WebDriver, with
// 1,500 stored servers and a client of every kind: the client form's
// switches, and every other list, exposed as lists; the removal's
// confirmation drawn where it rests through its whole opening and closing;
// and removals by it that leave the focus on the removed row's neighbour
// with the sidebar where it stood (the last server with the sidebar at its
// end, one in the middle, the last client). A click in WebKit focuses no
// button, so the row opened is the list's stop only as the selected one.
// The program listens on 127.0.0.1:11111, so this test locks that port in
// CTest.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { LineBackend } from "../../frontend/interface_server.mjs";
import {
  assertDialogInPlace, assertLists, dialogFramesScript, dialogRestsScript, noteDialogFramesScript, storeServers,
} from "../../frontend/browser_harness.mjs";
import { readings, settledRows } from "../../frontend/row_lists.mjs";
import { closeWindow, makeHome, quillmeshPath, startWindow, whileAlive, windowSession } from "./desktop_harness.mjs";
import { DEADLINE_MS, binaryDir, waitFor } from "./harness.mjs";
import { WindowPage, details, entities, listRoles } from "./window_page.mjs";

const sidebarServers = `${entities} ul[aria-label="Servers"] button`;
const sidebarClients = `${entities} ul[aria-label="Clients"] button`;

const session = windowSession();

test("1,500 servers in the window: the switches are a list, the confirmation stays in place, a removal leaves the focus on its neighbour", async () => {
  const home = makeHome({ inMemory: true });
  // The program's own storage, filled before its window opens, and every
  // client application's configuration file where the scan looks for it.
  const backend = new LineBackend([path.join(binaryDir, "bin", "qm_command"), "--lines", "--data-dir", home.dataDir], {
    env: { ...process.env, HOME: home.home },
  });
  let clientNames;
  try {
    const templates = (await backend.call("get_client_templates", {})).data.templates;
    for (const template of templates) {
      const configPath = template.configTemplate.replaceAll("{home}", home.home);
      fs.mkdirSync(path.dirname(configPath), { recursive: true });
      fs.writeFileSync(configPath, JSON.stringify({ mcpServers: {} }));
    }
    clientNames = templates.map((template) => template.name);
    await storeServers(backend, 1500);
  } finally {
    await backend.close();
  }
  const window = await startWindow(quillmeshPath, home.home, session.display.display);
  session.window = window;
  const page = new WindowPage(window.driver);
  try {
    await whileAlive(window, () => removals(page, clientNames), 200_000);
    assert.equal((await closeWindow(window)).status, 0);
  } finally {
    fs.rmSync(home.home, { recursive: true, force: true });
  }
});

async function removals(page, clientNames) {
  const { driver } = page;
  await page.find("button", entities, "Server 0000");
  await page.find("buttonWith", entities, clientNames[0]);

  // The client form's 1,500 switches, the sidebar's lists and the events.
  await page.click("buttonWith", entities, clientNames[0]);
  await page.click("button", details, `Edit ${clientNames[0]}`);
  await page.find("field", details, "Server 0000 stdio");
  assertLists(await listRoles(driver), "in the window");
  await page.click("button", details, "Cancel");

  // A row shows its name (a client's after its status, read aloud only).
  const clientRows = await driver.execute("return [...document.querySelectorAll(arguments[0])].map((row) => row.textContent.trim());", [sidebarClients]);
  const clientName = (row) => clientNames.find((name) => row.endsWith(name));
  const cases = [
    { row: "Server 1499", rows: sidebarServers, kind: "server", neighbour: "Server 1498", at: "end" },
    { row: "Server 0750", rows: sidebarServers, kind: "server", neighbour: "Server 0751", at: 750 },
    { row: clientRows.at(-1), rows: sidebarClients, kind: "client", neighbour: clientRows.at(-2), at: "end" },
  ];
  for (const [index, removal] of cases.entries()) {
    const name = removal.kind === "server" ? removal.row : clientName(removal.row);
    await driver.execute(`const [box, at] = [document.querySelector(arguments[0]), arguments[1]];
      const list = box.querySelector('ul[aria-label="Servers"]');
      const offset = list.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
      box.scrollTop = at === "end" ? box.scrollHeight : offset + at * 32 - box.clientHeight / 2;`, [entities, removal.at]);
    const shown = await settledRows(page.lists, removal.rows, readings.rowInBox, [entities, removal.row]);
    assert.ok(shown.shown, `"${removal.row}" shows in the sidebar`);
    assert.equal(shown.atEnd, removal.at === "end");
    // The mouse on the row as it stands (a WebDriver click would scroll it to the box's edge first).
    await page.tap("buttonWith", entities, name);
    await page.find("heading", details, name);
    const before = await driver.execute("return document.querySelector(arguments[0]).scrollTop;", [entities]);
    const dialog = `Remove ${removal.kind}?`;

    if (index === 0) {
      // Asked and let go: every frame of the opening and the closing noted.
      await driver.execute(noteDialogFramesScript);
      await page.click("button", details, `Remove ${name}`);
      await page.find("text", "", dialog);
      await waitFor(() => driver.execute(dialogRestsScript), DEADLINE_MS, "the confirmation at rest");
      await page.click("button", "[role=dialog]", "Cancel");
      await page.gone("text", "", dialog);
      assertDialogInPlace(await driver.execute(dialogFramesScript), "the confirmation in the window");
    }
    await page.click("button", details, `Remove ${name}`);
    await page.find("text", "", dialog);
    await page.click("button", "[role=dialog]", `Remove ${removal.kind}`);
    await page.gone("text", "", dialog);
    await page.find("text", "", removal.kind === "server" ? "Server removed" : "Client removed");

    const focused = await page.focusedRowShows(entities, removal.rows, removal.neighbour);
    assert.equal(focused.name, removal.neighbour);
    const place = await settledRows(page.lists, removal.rows, readings.rowInBox, [entities, removal.neighbour]);
    if (removal.at === "end") assert.ok(place.atEnd, `the sidebar still at its end after "${name}" went`);
    else assert.equal(place.top, before, `the sidebar where it stood after "${name}" went`);
  }
}
