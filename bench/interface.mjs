// The web interface's figures, each printed beside its goal:
//   initial JavaScript  the gzip-compressed JavaScript the page loads before
//                       its first screen (frontend/scripts/initial-size.mjs);
//   to the Overview     from the page's navigation to the Overview shown, in
//                       the quillmesh window (WebKit under Xvfb), the median
//                       of RUNS reloads; read from the page's user-timing mark;
//   events card         from the arrival of 200 events in the page to their
//                       rows on screen, in Chromium over the built bundle with
//                       a backend in this script: the first reading (the list
//                       replacing "Loading events…") and a later reading of 200
//                       other events, medians of RUNS page loads; beside
//                       them the floor measured in the same page: the same
//                       200 events parsed from their JSON text and put on
//                       screen as a static list (each row the card's row,
//                       built with the DOM's own calls), from the text to the
//                       rows seen the same way.
// Goals: the initial JavaScript under 250 KB; the load to the Overview under
// 500 ms; each reading of the events card at most 1.5× the static list.
//
//   node bench/interface.mjs [runs, default 5]
// QM_BINARY_DIR names the build folder (its bin/quillmesh embeds the bundle);
// QM_FRONTEND_BUNDLE the built bundle (default frontend/dist/client).
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { startInterfaceServer } from "../tests/frontend/interface_server.mjs";
import { closeWindow, makeHome, quillmeshPath, startDisplay, startWindow, waitFor } from "../tests/node/e2e/desktop_harness.mjs";
import { stopProcess } from "../tests/node/e2e/harness.mjs";
import { checkGoal } from "./goal.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = path.resolve(here, "..");
const { chromium } = createRequire(path.join(sourceDir, "frontend", "package.json"))("playwright-core");
const bundleDir = path.resolve(process.env.QM_FRONTEND_BUNDLE ?? path.join(sourceDir, "frontend", "dist", "client"));
const runs = Number(process.argv[2] ?? 5);
// Set by the Overview when it first shows (frontend/src/features/layout/overview-pane.tsx).
const overviewMark = "quillmesh:overview-shown";

const goals = { initialJsKB: 250, toOverviewMs: 500, eventsCardOverFloor: 1.5 };
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
// "met" or "MISSED" for the line; a missed goal is also said on standard error and fails the run.
const verdict = (value, goal, what) =>
  (checkGoal(value < goal, `${what}: ${value.toFixed(1)}, not under ${goal}`) ? "met" : "MISSED");

// --- initial JavaScript --------------------------------------------------------

const size = JSON.parse(execFileSync(process.execPath, [path.join(sourceDir, "frontend", "scripts", "initial-size.mjs"), bundleDir]).toString());
const initialKB = size.initialJsGzipBytes / 1000;
console.log(`initial JavaScript, gzip: ${initialKB.toFixed(1)} KB in ${size.files.length} files (goal under ${goals.initialJsKB} KB: ${verdict(initialKB, goals.initialJsKB, "initial JavaScript, gzip, KB")})`);

// --- load to the Overview in the quillmesh window ------------------------------

async function overviewShownMs(driver) {
  return waitFor(async () => {
    const at = await driver.execute("const [name] = arguments; return performance.getEntriesByName(name)[0]?.startTime ?? null;", [overviewMark]);
    return at === null ? null : at;
  }, 30_000, "the Overview");
}

const display = await startDisplay();
const window = await startWindow(quillmeshPath, makeHome().home, display.display);
const windowLoads = [];
let firstLoad;
try {
  firstLoad = await overviewShownMs(window.driver);
  for (let run = 0; run < runs; run++) {
    const origin = await window.driver.execute("return performance.timeOrigin");
    await window.driver.execute("location.reload()");
    await waitFor(async () => (await window.driver.execute("return performance.timeOrigin")) !== origin, 10_000, "the reload");
    windowLoads.push(await overviewShownMs(window.driver));
  }
} finally {
  await closeWindow(window);
  await stopProcess(display.process);
}
const windowMedian = median(windowLoads);
console.log(`load to the Overview, quillmesh window: median ${windowMedian.toFixed(0)} ms of ${runs} reloads (min ${Math.min(...windowLoads).toFixed(0)}, max ${Math.max(...windowLoads).toFixed(0)}; the program's first page ${firstLoad.toFixed(0)} ms) (goal under ${goals.toOverviewMs} ms: ${verdict(windowMedian, goals.toOverviewMs, "load to the Overview in the window, median ms")})`);

// --- the events card with 200 events, in Chromium ------------------------------

const eventsOf = (generation) =>
  Array.from({ length: 200 }, (_, i) => {
    const ms = (Date.now() - i * 60_000).toString(16).padStart(12, "0");
    return {
      id: `${ms.slice(0, 8)}-${ms.slice(8)}-7000-8${String(generation).padStart(3, "0")}-${String(i).padStart(12, "0")}`,
      source: ["Gateway", "Desktop", "Connector", "System"][i % 4],
      // Alternating per reading, so that the first row of a new reading differs from the last one's.
      eventType: (i + generation) % 2 ? "server.updated" : "client.connector.installed",
      payload: JSON.stringify({ id: `id-${i}`, name: `Server ${i}` }),
    };
  });

// The events are held back until the page asks for them, so that their
// arrival can be timed apart from the page's start; each reading brings 200
// other events.
let releaseEvents;
let generation = 0;
const backend = {
  async call(name) {
    if (name === "get_system_events") {
      await new Promise((resolve) => {
        releaseEvents = resolve;
      });
      generation += 1;
      return { success: true, data: eventsOf(generation) };
    }
    if (name === "get_servers") return { success: true, data: { servers: [] } };
    if (name === "get_server_templates") return { success: true, data: { templates: [] } };
    if (name === "scan_clients") return { success: true, data: { clients: [] } };
    if (name === "check_for_updates") {
      return { success: true, data: { hasUpdate: false, currentVersion: "0.0.39", availableVersion: "0.0.39", releaseDate: "", releaseNotes: "" } };
    }
    return { success: true, data: null };
  },
};

const server = await startInterfaceServer({ root: bundleDir, backend });
const browser = await chromium.launch({
  executablePath: process.env.QM_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const chromiumLoads = [];
const firstRender = [];
const laterRender = [];
const staticRender = [];
try {
  for (let run = 0; run < runs; run++) {
    const context = await browser.newContext({ viewport: { width: 1200, height: 1000 } });
    await context.exposeBinding("__qmShellCall", async (_source, name, args) => {
      // The answer as JSON text, as the shell's channel delivers it (the
      // page's invoke parses it).
      try {
        return JSON.stringify({ ok: JSON.stringify(await server.invoke(name, args)) });
      } catch (error) {
        return JSON.stringify({ err: String(error) });
      }
    });
    await context.addInitScript(() => {
      window.__QUILLMESH_IPC__ = {
        invoke: (name, args = {}) =>
          window.__qmShellCall(name, args).then((text) => {
            const answer = JSON.parse(text);
            if (name === "get_system_events") window.__eventsArrived = performance.now();
            return "err" in answer ? Promise.reject(answer.err) : answer.ok;
          }),
      };
    });
    const page = await context.newPage();
    await page.goto(server.url);
    await page.getByRole("heading", { name: "Overview" }).waitFor();
    chromiumLoads.push(await page.evaluate((name) => performance.getEntriesByName(name)[0].startTime, overviewMark));
    await page.getByText("Loading events…").waitFor();
    for (const list of [firstRender, laterRender]) {
      // The rows are on screen when the first row of the new reading is.
      const before = list === firstRender ? null : await page.locator("li[aria-setsize] button").first().textContent();
      const rendered = page.evaluate(
        (marker) =>
          new Promise((resolve) => {
            const check = () => {
              const first = document.querySelector('li[aria-setsize="200"] button');
              if (window.__eventsArrived && first && first.textContent !== marker) {
                resolve(performance.now() - window.__eventsArrived);
                return true;
              }
              return false;
            };
            window.__eventsArrived = undefined;
            const observer = new MutationObserver(() => check() && observer.disconnect());
            observer.observe(document.body, { childList: true, subtree: true, characterData: true });
          }),
        before,
      );
      if (list === laterRender) {
        await page.getByRole("button", { name: "Refresh events" }).click();
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      releaseEvents();
      list.push(await rendered);
    }
    // The floor: 200 events of a reading, from their JSON text to their rows
    // on screen as a plain list of the card's rows.
    staticRender.push(await page.evaluate((text) => new Promise((resolve) => {
      const box = document.createElement("div");
      box.className = "max-h-[420px] overflow-y-auto border-t";
      const list = document.createElement("ul");
      box.append(list);
      const observer = new MutationObserver(() => {
        observer.disconnect();
        resolve(performance.now() - start);
        box.remove();
      });
      observer.observe(document.body, { childList: true, subtree: true });
      const start = performance.now();
      const rows = JSON.parse(text).data;
      for (const [index, event] of rows.entries()) {
        const row = document.createElement("li");
        row.setAttribute("aria-setsize", String(rows.length));
        row.setAttribute("aria-posinset", String(index + 1));
        row.className = index > 0 ? "box-border h-[69px] border-t" : "box-border h-[69px]";
        const button = document.createElement("button");
        button.type = "button";
        button.className = "flex size-full flex-col justify-center gap-1 px-6 text-left";
        const line = document.createElement("span");
        line.className = "flex w-full items-center gap-2";
        const type = document.createElement("span");
        type.className = "min-w-0 flex-1 truncate text-sm font-medium";
        const isolated = document.createElement("bdi");
        isolated.textContent = event.eventType;
        type.append(isolated);
        const badge = document.createElement("span");
        badge.className = "inline-flex items-center rounded-md border px-2 py-0.5 text-xs font-medium";
        badge.textContent = event.source;
        line.append(type, badge);
        const time = document.createElement("span");
        time.className = "truncate text-sm text-muted-foreground";
        time.textContent = new Date(parseInt(event.id.slice(0, 8) + event.id.slice(9, 13), 16)).toLocaleString();
        button.append(line, time);
        row.append(button);
        list.append(row);
      }
      document.body.append(box);
    }), JSON.stringify({ success: true, data: eventsOf(100 + run) })));
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}
const first = median(firstRender);
const later = median(laterRender);
const floor = median(staticRender);
const cardVerdict = (value, what) =>
  (checkGoal(value <= goals.eventsCardOverFloor * floor,
    `${what}: ${value.toFixed(1)} ms, ${(value / floor).toFixed(2)}× the static list's ${floor.toFixed(1)} ms, not at most ${goals.eventsCardOverFloor}×`) ? "met" : "MISSED");
console.log(`load to the Overview, Chromium: median ${median(chromiumLoads).toFixed(0)} ms of ${runs} loads (no goal; the window's figure above is the one with a goal)`);
console.log(`events card, 200 events, Chromium, medians over ${runs} loads: floor (the same 200 events as a static list) ${floor.toFixed(1)} ms; ` +
  `first reading ${first.toFixed(1)} ms, ${(first / floor).toFixed(2)}× (goal at most ${goals.eventsCardOverFloor}×: ${cardVerdict(first, "events card, first reading of 200 events")}); ` +
  `a reading of 200 events all new ${later.toFixed(1)} ms, ${(later / floor).toFixed(2)}× (${cardVerdict(later, "events card, a reading of 200 new events")})`);
