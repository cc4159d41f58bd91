// The built interface in Chromium over the real command table (as the
// click-through): the whole job done with the keyboard alone, with the Tab
// presses between its steps counted; 500 servers that overflow the sidebar,
// scrolled by wheel and keys while the page itself stays put; and names and
// payloads with right-to-left text and override characters that reorder
// nothing beside them.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import {
  DEADLINE_MS, axeCheck, cardOverflowScript, everything, focusRingScript, inPage, openBrowser, seen, shot, startBackend, storeServers, toast, until,
} from "./browser_harness.mjs";
import { focusedRowShows, readings, settledRows, wheelTo } from "./row_lists.mjs";

// What the keyboard focus is on, as a person would name it.
const focused = (page) =>
  page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return "the page";
    const label =
      element.getAttribute("aria-label") ??
      (element.labels?.[0]?.textContent ?? "").trim() ??
      "";
    return `${element.tagName.toLowerCase()} ${label || element.textContent.trim()}`;
  });

/// Presses Tab (Shift+Tab when `back`) until the focus is on `wanted`, at
/// most `most` times; the number of presses.
async function tabTo(page, wanted, most, { back = false } = {}) {
  const path = [];
  for (let presses = 1; presses <= most; presses++) {
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
    const now = await focused(page);
    path.push(now);
    if (now === wanted) return presses;
  }
  assert.fail(`"${wanted}" is not reached in ${most} presses of ${back ? "Shift+Tab" : "Tab"}: ${path.join(" → ")}`);
}

/// The focus is on `wanted`, or gets there within the shared deadline (a
/// view takes it once its list has been read again).
async function focusIs(page, wanted) {
  const deadline = Date.now() + DEADLINE_MS;
  let now = await focused(page);
  while (now !== wanted && Date.now() < deadline) {
    await page.waitForTimeout(50);
    now = await focused(page);
  }
  assert.equal(now, wanted);
}

// A client application's configuration file for the scan to find: the
// first client template, below the temporary HOME.
async function plantClientFile(backend, home) {
  const template = (await backend.call("get_client_templates", {})).data.templates[0];
  const configPath = template.configTemplate.replaceAll("{home}", home);
  fs.mkdirSync(path.dirname(configPath), { recursive: true });
  fs.writeFileSync(configPath, JSON.stringify({ mcpServers: {} }));
  return { name: template.name, configPath };
}

test("the keyboard alone adds a server, discovers and saves it, and gives a client that server with the connector", { timeout: 180_000 }, async () => {
  const env = await startBackend();
  const client = await plantClientFile(env.backend, env.home);
  const { page, pageErrors, close } = await openBrowser(env.server);
  try {
    await page.goto(env.server.url);
    await seen(page.getByRole("heading", { name: "Overview" }));
    await seen(page.getByRole("button", { name: new RegExp(client.name) }));

    // From the top of the page to the sidebar's "Add server".
    await tabTo(page, "button Add server", 4);
    await page.keyboard.press("Enter");
    // The form opens with the focus in its first field.
    await focusIs(page, "input Name");
    await page.keyboard.type("Everything");
    await tabTo(page, "input Command", 2);
    await page.keyboard.type(`${process.execPath} ${everything} stdio`);
    await tabTo(page, "button Discover", 3);
    await page.keyboard.press("Enter");
    await seen(toast(page, "Discovery complete"), 40_000);
    // Discovery is over and the focus is where it was.
    await focusIs(page, "button Discover");

    await tabTo(page, "button Add server", 8);
    await page.keyboard.press("Enter");
    await seen(toast(page, "Server added"));
    // The saved server's view, its heading holding the focus.
    await seen(page.getByRole("heading", { name: "Everything" }));
    await focusIs(page, "h2 Everything");

    // Closing the view gives the focus back to what opened it.
    await tabTo(page, "button Close details", 3);
    await page.keyboard.press("Enter");
    await focusIs(page, "button Add server");

    // Past the servers list (one stop) and the clients header to the client.
    const clientRow = `button ${(await page.getByRole("button", { name: new RegExp(client.name) }).textContent()).trim()}`;
    await tabTo(page, clientRow, 4);
    await page.keyboard.press("Enter");
    await focusIs(page, `h2 ${client.name}`);
    await tabTo(page, `button Edit ${client.name}`, 1);
    await page.keyboard.press("Enter");
    await focusIs(page, "input Name");
    await tabTo(page, "button Everything stdio", 2);
    await page.keyboard.press("Space");
    assert.equal(await page.getByRole("switch", { name: /Everything/ }).getAttribute("aria-checked"), "true");
    await tabTo(page, "button Save changes", 2);
    await page.keyboard.press("Enter");
    await seen(toast(page, "Client updated"));
    await focusIs(page, `h2 ${client.name}`);

    await tabTo(page, "button Install connector", 5);
    await page.keyboard.press("Enter");
    await seen(toast(page, "Connector installed"));
    // The button changed its word, not its place: the focus is on it still.
    await seen(page.getByRole("button", { name: "Uninstall connector" }));
    await focusIs(page, "button Uninstall connector");

    const servers = (await env.backend.call("get_servers", {})).data.servers;
    assert.deepEqual(servers.map((s) => s.name), ["Everything"]);
    const clients = (await env.backend.call("get_clients", {})).data.clients;
    const ids = (await env.backend.call("get_client_server_ids", { id: clients[0].id })).data.serverIds;
    assert.deepEqual(ids, [servers[0].id]);
    const config = JSON.parse(fs.readFileSync(client.configPath, "utf8"));
    assert.deepEqual(config.mcpServers.quillmesh.args, ["--client-id", clients[0].id]);

    // The removal asked and let go, by Escape and by Cancel: the focus goes
    // back to the button that asked, and Tab goes on from there.
    await page.keyboard.press("Shift+Tab");
    await page.getByRole("button", { name: "Everything", exact: true }).focus();
    await page.keyboard.press("Enter");
    await tabTo(page, "button Remove Everything", 2);
    const dialog = page.getByRole("dialog", { name: "Remove server?" });
    for (const close of ["Escape", "Enter"]) {
      await page.keyboard.press("Enter");
      await seen(dialog);
      await focusIs(page, "button Cancel");
      await page.keyboard.press(close);
      await dialog.waitFor({ state: "detached" });
      await focusIs(page, "button Remove Everything");
    }
    await tabTo(page, "button Close details", 1);
    await tabTo(page, "button Remove Everything", 1, { back: true });

    // Confirmed: the focus goes back to the servers list, whose row of the
    // removed server is gone.
    await page.keyboard.press("Enter");
    await seen(dialog);
    await focusIs(page, "button Cancel");
    await tabTo(page, "button Remove server", 1);
    await page.keyboard.press("Enter");
    await seen(toast(page, "Server removed"));
    await dialog.waitFor({ state: "detached" });
    assert.notEqual(await focused(page), "the page");
    assert.match(await focused(page), /^button (Servers|Add server)/);
    assert.deepEqual(pageErrors, []);
  } finally {
    await close();
    await env.close();
  }
});

// The scroll positions of the page and of every element from the app's root
// up, the page's height, and where the Overview's heading is.
const pageState = (page) =>
  page.evaluate(() => {
    const scrolled = [document.scrollingElement.scrollTop];
    for (let element = document.getElementById("root"); element; element = element.parentElement) scrolled.push(element.scrollTop);
    scrolled.push(document.getElementById("root").firstElementChild.scrollTop);
    const heading = document.querySelector("h1").getBoundingClientRect();
    return {
      scrolled: scrolled.filter((top) => top !== 0),
      pageHeight: document.documentElement.scrollHeight,
      windowHeight: window.innerHeight,
      headingTop: Math.round(heading.top),
      sidebarTop: document.querySelector('nav[aria-label="Entities"]').scrollTop,
    };
  });

// The engine the readings of long lists take in this page (row_lists.mjs):
// the wheel turned over the middle of the box.
const lists = (page) => ({
  run: (body) => inPage(page, body),
  async turn(box, deltaY) {
    const frame = await page.locator(box).boundingBox();
    await page.mouse.move(frame.x + frame.width / 2, frame.y + frame.height / 2);
    await page.mouse.wheel(0, deltaY);
  },
});

const sidebarBox = 'nav[aria-label="Entities"]';
const sidebarRows = 'ul[aria-label="Servers"] button';
const formBox = 'aside[aria-label="Details"] [data-scroll-box]';
const formRows = 'aside[aria-label="Details"] [role=switch]';
const pad = (i) => String(i).padStart(4, "0");

test("1,500 servers: the sidebar and the client form reach every one by keys and by wheel, a flip changes one switch, the page never scrolls", { timeout: 240_000 }, async () => {
  const env = await startBackend();
  await plantClientFile(env.backend, env.home);
  const count = 1500;
  const ids = await storeServers(env.backend, count);
  const { page, pageErrors, close } = await openBrowser(env.server, { viewport: { width: 1200, height: 800 } });
  try {
    await page.goto(env.server.url);
    await seen(page.getByRole("button", { name: "Server 0000" }));
    const rows = lists(page);
    const start = await pageState(page);
    assert.deepEqual(start.scrolled, []);
    assert.ok(start.pageHeight <= start.windowHeight, `the page is ${start.pageHeight} px high in a ${start.windowHeight} px window`);
    // Only the rows near the box are built; each tells its place in all 1,500.
    const built = await settledRows(rows, sidebarRows, readings.count);
    assert.ok(built < 60, `${built} sidebar rows built`);
    assert.deepEqual(await page.locator('ul[aria-label="Servers"] li').first().evaluate((li) => [li.getAttribute("aria-setsize"), li.getAttribute("aria-posinset")]), [String(count), "1"]);

    // The wheel: the middle, far past the end (the page stays put), back to the first.
    for (const [text, deltaY] of [[`Server ${pad(count / 2)}`, 200], [`Server ${pad(count - 1)}`, 1200], ["Server 0000", -1200]]) {
      await wheelTo(rows, sidebarBox, sidebarRows, text, deltaY);
    }
    let now = await pageState(page);
    assert.deepEqual(now.scrolled, []);
    assert.equal(now.headingTop, start.headingTop, "the Overview stays where it was");
    assert.ok(now.pageHeight <= now.windowHeight);
    await shot(page, "sidebar-1500-wheeled");

    // The keys from the list's stop: End, Home, Page Down to the middle; each row scrolled into view.
    await page.getByRole("button", { name: "Server 0000" }).focus();
    await page.keyboard.press("End");
    await focusedRowShows(rows, sidebarBox, sidebarRows, `Server ${pad(count - 1)}`);
    now = await pageState(page);
    assert.deepEqual(now.scrolled, []);
    assert.ok(now.sidebarTop > 0);
    await page.keyboard.press("Home");
    await focusedRowShows(rows, sidebarBox, sidebarRows, "Server 0000");
    for (let i = 0; i < count / 2 / 10; i++) await page.keyboard.press("PageDown");
    await focusedRowShows(rows, sidebarBox, sidebarRows, `Server ${pad(count / 2)}`);
    // The wheel takes the focused row out of view; Tab comes back to it.
    await wheelTo(rows, sidebarBox, sidebarRows, "Server 0000", -1200);
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    await focusedRowShows(rows, sidebarBox, sidebarRows, `Server ${pad(count / 2)}`);
    now = await pageState(page);
    assert.deepEqual(now.scrolled, []);
    assert.equal(now.headingTop, start.headingTop);

    // The client form: one switch per server, one Tab stop after the name.
    const client = (await env.backend.call("get_clients", {})).data.clients[0];
    await page.getByRole("button", { name: new RegExp(client.name) }).first().click();
    await page.getByRole("button", { name: `Edit ${client.name}` }).click();
    await focusIs(page, "input Name");
    await seen(page.getByRole("switch", { name: /Server 0000/ }));
    assert.ok((await settledRows(rows, formRows, readings.count)) < 60, "only the switches near the body are built");
    await tabTo(page, "button Server 0000 stdio", 1);
    await page.keyboard.press("End");
    await focusedRowShows(rows, formBox, formRows, `Server ${pad(count - 1)}`);
    await page.keyboard.press("Home");
    await focusedRowShows(rows, formBox, formRows, "Server 0000");
    for (let i = 0; i < count / 2 / 10; i++) await page.keyboard.press("PageDown");
    const middle = `Server ${pad(count / 2)}`;
    await focusedRowShows(rows, formBox, formRows, middle);

    // A flip changes exactly that switch: every switch built, before and after.
    const switches = () => settledRows(rows, formRows, readings.switches);
    const before = await switches();
    await page.keyboard.press("Space");
    await until(async () => (await switches())[`client-server-${ids[count / 2]}`] === "true", "the switch on");
    const after = await switches();
    const changed = Object.keys(after).filter((id) => after[id] !== before[id]);
    assert.deepEqual(changed, [`client-server-${ids[count / 2]}`]);
    assert.equal(after[changed[0]], "true");
    assert.deepEqual(Object.keys(after).sort(), Object.keys(before).sort(), "the same switches built");

    // The wheel over the form's body: the first, the last, the middle again.
    for (const [text, deltaY] of [["Server 0000", -1500], [`Server ${pad(count - 1)}`, 1500], [middle, -200]]) {
      await wheelTo(rows, formBox, formRows, text, deltaY);
    }
    assert.equal(await page.getByRole("switch", { name: new RegExp(middle) }).getAttribute("aria-checked"), "true");
    now = await pageState(page);
    assert.deepEqual(now.scrolled, []);
    assert.ok(now.pageHeight <= now.windowHeight, `the page is ${now.pageHeight} px high`);
    assert.equal(now.headingTop, start.headingTop);
    await axeCheck(page, "the client form with 1,500 servers");

    // Saved: the client has exactly that server.
    await page.getByRole("button", { name: "Save changes" }).click();
    await seen(toast(page, "Client updated"));
    assert.deepEqual((await env.backend.call("get_client_server_ids", { id: client.id })).data.serverIds, [ids[count / 2]]);

    // The overview pane scrolled past its end: the page stays put.
    const overview = await page.getByRole("main").boundingBox();
    await page.mouse.move(overview.x + 20, overview.y + overview.height - 20);
    for (let i = 0; i < 20; i++) await page.mouse.wheel(0, 1500);
    now = await pageState(page);
    assert.deepEqual(now.scrolled, []);
    assert.deepEqual(pageErrors, []);
  } finally {
    await close();
    await env.close();
  }
});

test("at the least window size and at 1920x1080, in both themes, the cards' labels fit their cards and the focus ring is the ring colour at full strength", { timeout: 180_000 }, async () => {
  const env = await startBackend();
  await plantClientFile(env.backend, env.home);
  await storeServers(env.backend, 15);
  const { page, pageErrors, close } = await openBrowser(env.server, { viewport: { width: 1101, height: 800 } });
  try {
    await page.goto(env.server.url);
    await seen(page.getByText("Detected clients"));
    // A details view beside the overview: the narrowest the cards get.
    await page.getByRole("button", { name: "Settings" }).click();
    await seen(page.getByRole("heading", { name: "Settings" }));
    for (const size of [{ width: 1101, height: 800 }, { width: 1920, height: 1080 }]) {
      await page.setViewportSize(size);
      for (const theme of ["Dark", "Light"]) {
        await page.getByRole("button", { name: theme, exact: true }).click();
        await until(() => page.evaluate((theme) => document.documentElement.classList.contains(theme), theme.toLowerCase()), `the ${theme} theme`);
        const where = `${size.width}x${size.height}, ${theme.toLowerCase()}`;
        await seen(page.getByText("Detected clients"));
        assert.deepEqual(await inPage(page, cardOverflowScript), [], `text out of its card at ${where}`);
        // The summary cards' labels by name, each within its card.
        const labels = await page.evaluate(() =>
          [...document.querySelectorAll('section[aria-label="Workspace summary"] .bg-card')].map((card) => {
            const label = card.querySelector("p");
            return { text: label.textContent, width: label.scrollWidth, room: card.clientWidth };
          }));
        assert.deepEqual(labels.map((label) => label.text), ["Servers", "Detected clients"]);
        for (const label of labels) assert.ok(label.width <= label.room, `"${label.text}" ${label.width} px wide in a card of ${label.room} px at ${where}`);
        await shot(page, `cards-${size.width}-${theme.toLowerCase()}`);

        // The ring of a button reached by Tab, on the card of the details view.
        await page.getByRole("button", { name: theme, exact: true }).focus();
        await page.keyboard.press("Tab");
        const { ring, shadow, focused } = await inPage(page, focusRingScript);
        assert.ok(shadow.includes(`${ring} 0px 0px 0px 3px`), `the ring of "${focused}" at ${where}: ${shadow}, not ${ring} 3 px wide`);
      }
    }
    assert.deepEqual(pageErrors, []);
  } finally {
    await close();
    await env.close();
  }
});

// In page: the left edges of `words` (each the first place it stands in
// `selector`'s text), from the text nodes' own boxes.
const wordLefts = (page, selector, words) =>
  page.evaluate(
    ([selector, words]) => {
      const root = document.querySelector(selector);
      const nodes = [];
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) nodes.push(node);
      return words.map((word) => {
        for (const node of nodes) {
          const at = node.textContent.indexOf(word);
          if (at < 0) continue;
          const range = document.createRange();
          range.setStart(node, at);
          range.setEnd(node, at + word.length);
          const rects = [...range.getClientRects()];
          return { left: Math.min(...rects.map((r) => r.left)), top: Math.round(rects[0].top) };
        }
        return null;
      });
    },
    [selector, words],
  );

function assertInOrder(lefts, words, where) {
  lefts.forEach((box, i) => assert.ok(box, `"${words[i]}" in ${where}`));
  for (let i = 1; i < lefts.length; i++) {
    if (lefts[i].top !== lefts[i - 1].top) continue;
    assert.ok(lefts[i - 1].left < lefts[i].left, `"${words[i - 1]}" stands left of "${words[i]}" in ${where}`);
  }
}

test("right-to-left text and override characters in names and payloads reorder nothing beside them", { timeout: 180_000 }, async () => {
  const env = await startBackend();
  const override = "\u202Eabc";
  const arabic = "خادم 2";
  await storeServers(env.backend, 1, () => override);
  await storeServers(env.backend, 1, () => arabic);
  const { page, pageErrors, close } = await openBrowser(env.server);
  const details = 'aside[aria-label="Details"]';
  try {
    await page.goto(env.server.url);
    const entities = page.getByRole("navigation", { name: "Entities" });

    // The confirmation names the server, then says what happens.
    for (const name of [override, arabic]) {
      await entities.getByRole("button", { name, exact: true }).click();
      await page.getByRole("button", { name: `Remove ${name}` }).click();
      await seen(page.getByRole("dialog", { name: "Remove server?" }));
      const words = ["will", "be", "removed", "from", "QuillMesh.", "This", "cannot", "undone."];
      assertInOrder(await wordLefts(page, "[role=dialog] p", words), words, `the confirmation for ${JSON.stringify(name)}`);
      // The name stands before the sentence, on the left.
      const [nameBox, willBox] = await wordLefts(page, "[role=dialog] p", [name === override ? "abc" : "خادم", "will"]);
      assert.ok(nameBox.left < willBox.left, `the name ${JSON.stringify(name)} stands left of the sentence`);
      await page.keyboard.press("Escape");
      // The edit form's title: the word first, the name after it.
      await page.getByRole("button", { name: `Edit ${name}` }).click();
      await seen(page.locator(`${details} h2`, { hasText: "Edit" }));
      const [edit, named] = await wordLefts(page, `${details} h2`, ["Edit", name === override ? "abc" : "خادم"]);
      assert.ok(edit.left < named.left, "Edit stands left of the name");
      await page.getByRole("button", { name: "Cancel" }).click();
    }

    // The payload of the event that recorded the override name: the quotes,
    // the colon and what follows keep their places around the name.
    const events = page.locator("section", { has: page.getByRole("heading", { name: "System events" }) });
    await events.getByRole("button", { name: "Refresh events" }).click();
    await events.getByRole("button", { name: /server\.created/ }).last().click();
    await seen(page.locator(`${details} pre`));
    const payload = await page.locator(`${details} pre`).innerText();
    assert.ok(payload.includes(override), payload);
    // The key, its value and the closing quote after it, left to right.
    const around = await page.evaluate((selector) => {
      const isolates = [...document.querySelectorAll(`${selector} pre bdi`)];
      const key = isolates.find((element) => element.textContent === "name");
      const value = isolates.find((element) => element.textContent.includes("abc"));
      const range = document.createRange();
      range.setStart(value.nextSibling, 0);
      range.setEnd(value.nextSibling, 1);
      return {
        keyRight: key.getBoundingClientRect().right,
        valueLeft: value.getBoundingClientRect().left,
        valueRight: value.getBoundingClientRect().right,
        quoteLeft: range.getBoundingClientRect().left,
        after: value.nextSibling.textContent[0],
      };
    }, details);
    assert.equal(around.after, '"');
    assert.ok(around.keyRight < around.valueLeft, "the key stands left of the value");
    assert.ok(around.quoteLeft >= around.valueRight - 0.5, "the closing quote stands right of the value");
    assert.deepEqual(pageErrors, []);
  } finally {
    await close();
    await env.close();
  }
});
