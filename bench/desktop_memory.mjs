// The window in long use, under Xvfb: the storage filled through qm_command
// with SERVERS servers and EVENTS events, then the program started and its
// window driven through WebKit's WebDriver as a person uses it, in cycles,
// for USE minutes, then left IDLE minutes with its events poll running.
// One cycle: a server's view opened (another server each cycle, its row
// reached by turning the wheel over the sidebar, whose list builds only the
// rows in and near view) with its tools, "Refresh events" pressed REFRESHES
// times, an event's view, the client's form with one server switched (the
// wheel turned over the form until its switch shows) and saved, the
// connector installed or uninstalled, the theme switched, a server added
// (discovered against a real stdio server-everything), saved and removed,
// the mouse wheel turned over the sidebar and the events, and a short idle
// spell.
// Printed: the resident memory of the web process (every WebKitWebProcess
// of the program, added up) and of quillmesh after the first cycle, at the
// end of the use and after the idle minutes.
// Goals: the web process at the end of the use at most 60 MiB above its
// figure after the first cycle, and after the idle minutes no higher than at
// the end of the use; quillmesh within 20 MiB of its figure after the first
// cycle at both. A missed goal makes the benchmark exit non-zero.
//
//   node bench/desktop_memory.mjs [use minutes, default 10] [idle minutes, default 3]
// QM_BINARY_DIR names the build folder.
import fs from "node:fs";
import path from "node:path";
import { performance } from "node:perf_hooks";

import { fillStorage } from "../tests/node/e2e/desktop_soak.mjs";
import {
  closeWindow, makeHome, quillmeshPath, startDisplay, startWindow, waitFor, whileAlive,
} from "../tests/node/e2e/desktop_harness.mjs";
import { binaryDir, descendants, everythingStdioCommand, processName, rssKiB, sleep, stopProcess } from "../tests/node/e2e/harness.mjs";
import { WindowPage, details, entities, sidebarServers } from "../tests/node/e2e/window_page.mjs";
import { settledRows } from "../tests/frontend/row_lists.mjs";
import { checkGoal } from "./goal.mjs";

const USE_MS = Number(process.argv[2] ?? 10) * 60_000;
const IDLE_MS = Number(process.argv[3] ?? 3) * 60_000;
const SERVERS = 1_500;
const EVENTS = 5_000;
const REFRESHES = 15;
const IDLE_SPELL_MS = 5_000;
const GOAL_WEB_GROWTH_MIB = 60;
const GOAL_PROGRAM_GROWTH_MIB = 20;

const events = 'section[aria-labelledby="events-title"]';
const formBox = `${details} [data-scroll-box]`;
const formSwitches = `${details} [role=switch]`;

// { web, program } in MiB: every web process of the program, and the program
// (a process's short name is cut to 15 characters).
function memory(pid) {
  const web = descendants(pid).filter((child) => processName(child).startsWith("WebKitWebProces"));
  return { web: web.reduce((sum, child) => sum + rssKiB(child), 0) / 1024, program: rssKiB(pid) / 1024 };
}

const display = await startDisplay();
const home = makeHome({ inMemory: true });
try {
  const began = performance.now();
  await fillStorage(home, { servers: SERVERS, events: EVENTS });
  console.log(`storage: ${SERVERS} servers, ${EVENTS} events (filled in ${((performance.now() - began) / 1000).toFixed(0)} s)`);
  const window = await startWindow(quillmeshPath, home.home, display.display);
  const page = new WindowPage(window.driver);
  const pid = window.program.process.pid;
  const pad = (i) => String(i).padStart(4, "0");

  // Waits until the page is doing nothing on its own: no reading or save
  // under way (no busy control), no toast on screen.
  const settled = () => page.runAsync(`const done = arguments[0];
    const quiet = () => !document.querySelector('[aria-disabled="true"], [data-sonner-toast]');
    const check = () => (quiet() ? done(true) : setTimeout(check, 50));
    check();`);

  // Every step clicks and types as a person does, with the mouse and the
  // keyboard, and keeps no reference of any element: the driver would keep
  // each element it has handed out alive until the page is left.
  const find = (...args) => page.seen(...args);
  const click = (...args) => page.tap(...args);

  async function refreshEvents() {
    for (let i = 0; i < REFRESHES; i++) {
      await click("button", events, "Refresh events");
      await page.runAsync(`const [scope, done] = arguments;
        const busy = () => document.querySelector(scope + ' button[aria-label="Refresh events"][aria-disabled="true"]');
        const check = () => (busy() ? setTimeout(check, 20) : done(true));
        check();`, [events]);
    }
  }

  // The wheel over the sidebar, a box's height less two rows a turn (so
  // that no row passes unseen), until the server's row shows: its lists
  // build only the rows in and near view.
  async function wheelToServer(index) {
    const { step, shown } = await settledRows(page.lists, sidebarServers, `(rows, box) => {
      const frame = document.querySelector(box).getBoundingClientRect();
      const items = rows.map((row) => row.closest("li"));
      return {
        step: document.querySelector(box).clientHeight - 2 * items[0].offsetHeight,
        shown: items.filter((li) => { const at = li.getBoundingClientRect(); return at.bottom > frame.top && at.top < frame.bottom; })
          .map((li) => Number(li.getAttribute("aria-posinset")) - 1),
      };
    }`, [entities]);
    // Nothing of the list in view: the sidebar shows what stands below it.
    const up = shown.length === 0 || index < Math.min(...shown);
    await page.wheelTo(entities, sidebarServers, `Server ${pad(index)}`, up ? -step : step);
  }

  async function cycle(round) {
    // A server's view, another each round, with its tools.
    const index = (round * 97) % SERVERS;
    const name = `Server ${pad(index)}`;
    await wheelToServer(index);
    await click("button", entities, name);
    await find("heading", details, name);
    await click("buttonWith", details, "Tools");
    await find("text", details, "echo");

    await refreshEvents();
    await click("buttonWith", events, "server.");
    await find("text", details, "Payload");

    // The client's form: one server switched, saved; the connector flipped.
    await click("buttonWith", entities, "Claude Desktop");
    await find("heading", details, "Claude Desktop");
    await click("button", details, "Edit Claude Desktop");
    await find("heading", details, "Edit Claude Desktop");
    // The switch of the round's server, the wheel turned over the form's
    // body until it shows.
    const flipped = `Server ${pad(round % SERVERS)}`;
    await page.wheelTo(formBox, formSwitches, flipped, 200);
    await click("field", details, `${flipped} stdio`);
    await click("button", details, "Save changes");
    await find("button", details, "Edit Claude Desktop");
    await settled();
    const install = round % 2 === 0;
    await click("button", details, install ? "Install connector" : "Uninstall connector");
    await find("button", details, install ? "Uninstall connector" : "Install connector");
    await settled();

    // The theme, one way each round.
    await click("button", "", "Settings");
    await click("button", details, round % 2 === 0 ? "Dark" : "Light");

    // A server added against a real server, saved, removed.
    const added = `Everything ${round}`;
    await click("button", entities, "Add server");
    await find("heading", details, "Add server");
    await click("field", details, "Name");
    await page.typeKeys(added);
    await click("field", details, "Command");
    await page.typeKeys(everythingStdioCommand());
    await click("button", details, "Discover");
    await find("text", "", "Discovery complete", 40_000);
    await click("button", details, "Add server");
    await find("heading", details, added);
    await click("button", details, `Remove ${added}`);
    // A click that lands while the dialog settles is lost now and then: it
    // is made again until the dialog has gone.
    await waitFor(async () => {
      if (await page.driver.execute(`return document.querySelector("[role=dialog]") !== null`)) {
        await click("button", "[role=dialog]", "Remove server");
      }
      await sleep(500);
      return !(await page.driver.execute(`return document.querySelector("[role=dialog]") !== null`));
    }, 20_000, "the removal to be confirmed");
    await page.gone("button", entities, added);
    await settled();

    // The wheel over the sidebar and the events, down and back (the removal
    // has closed the details).
    await page.wheel(entities, 400, 10);
    await page.wheel(entities, -400, 10);
    await page.wheel(`${events} div:has(> ul[aria-label="Recent events"])`, 300, 10);
    await page.wheel(`${events} div:has(> ul[aria-label="Recent events"])`, -300, 10);

    // A short spell of nothing but the events poll.
    await sleep(IDLE_SPELL_MS);
  }

  const figures = {};
  let rounds = 0;
  await whileAlive(window, async () => {
    await find("heading", "", "Overview", 30_000);
    // Every server listed: the last reached by the list's own keys (Tab to
    // the list, End).
    await find("button", entities, "Server 0000", 60_000);
    await page.tabTo("button Server 0000", 4);
    await page.press("End");
    await page.focusedRowShows(entities, sidebarServers, `Server ${pad(SERVERS - 1)}`);
    const useBegan = performance.now();
    const oneCycle = async () => {
      await cycle(rounds++);
      const now = memory(pid);
      console.log(`cycle ${String(rounds).padStart(3)} at ${((performance.now() - useBegan) / 60_000).toFixed(1)} min: web process ${now.web.toFixed(1)} MiB, quillmesh ${now.program.toFixed(1)} MiB`);
      return now;
    };
    figures.first = await oneCycle();
    while (performance.now() - useBegan < USE_MS) figures.used = await oneCycle();
  }, USE_MS + 600_000).catch(async (error) => {
    // What the window showed when the use stopped, for a person to look at.
    const png = await window.driver.screenshot().catch(() => null);
    if (png) fs.writeFileSync(path.join(binaryDir, "desktop-memory-failure.png"), png);
    throw error;
  });
  // Idle: the Overview polling its events, nothing else.
  await sleep(IDLE_MS);
  figures.idle = memory(pid);
  await closeWindow(window);

  const mib = (value) => `${value.toFixed(1).padStart(7)} MiB`;
  console.log(`use: ${rounds} cycles in ${USE_MS / 60_000} min, then ${IDLE_MS / 60_000} min idle`);
  console.log(`                        web process    quillmesh`);
  for (const [label, key] of [["after the first cycle", "first"], ["at the end of use", "used"], ["after the idle minutes", "idle"]]) {
    console.log(`${label.padEnd(24)}${mib(figures[key].web)}  ${mib(figures[key].program)}`);
  }
  const webGrowth = figures.used.web - figures.first.web;
  const programGrowth = Math.max(figures.used.program, figures.idle.program) - figures.first.program;
  console.log(`web process: ${webGrowth >= 0 ? "+" : ""}${webGrowth.toFixed(1)} MiB over the use (goal at most +${GOAL_WEB_GROWTH_MIB} MiB), ` +
    `${(figures.idle.web - figures.used.web).toFixed(1)} MiB over the idle minutes (goal at most 0)`);
  console.log(`quillmesh: at most ${programGrowth >= 0 ? "+" : ""}${programGrowth.toFixed(1)} MiB over the first cycle's figure (goal within ${GOAL_PROGRAM_GROWTH_MIB} MiB)`);
  checkGoal(webGrowth <= GOAL_WEB_GROWTH_MIB,
    `the web process grew by ${webGrowth.toFixed(1)} MiB over ${USE_MS / 60_000} minutes of use (goal at most ${GOAL_WEB_GROWTH_MIB} MiB)`);
  checkGoal(figures.idle.web <= figures.used.web,
    `the web process grew by ${(figures.idle.web - figures.used.web).toFixed(1)} MiB while idle (goal: no growth)`);
  checkGoal(Math.abs(programGrowth) <= GOAL_PROGRAM_GROWTH_MIB,
    `quillmesh moved by ${programGrowth.toFixed(1)} MiB from its figure after the first cycle (goal within ${GOAL_PROGRAM_GROWTH_MIB} MiB)`);
} finally {
  fs.rmSync(home.home, { recursive: true, force: true });
  await stopProcess(display.process);
}
