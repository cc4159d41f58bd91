// The interface's steps with few servers and with many, in the quillmesh
// window (WebKitGTK under Xvfb, through WebKit's WebDriver) and in Chromium
// over the built bundle: for each step, the main thread's longest task
// while the step runs, with 15 stored servers and with 1,500, in the same
// run. The steps, in the order a user takes them, from a client's view:
//   open a client's form      "Edit <client>" to its switches shown;
//   flip one switch           a click on the first server's switch to it on (or off);
//   save a client             "Save changes" to the client's view and the toast;
//   collapse and expand       the sidebar's "Servers" header pressed twice, the
//     the servers section     list gone and back (the longer of the two);
//   switch the theme          "Dark", then "Light", in the settings (the longer).
// The longest task is read in the page by a heartbeat: a message posted to
// itself again and again, from just before the step's input until the
// step's result has shown and half a second has passed; the longest time
// between two beats is the longest the main thread was held (a task, or a
// rendering of the page). Each figure is the median of RUNS rounds, after
// one round not counted.
// Goal: for each step in each engine, the 1,500-server figure at most 3×
// the 15-server figure.
//
//   node bench/interface_servers.mjs [runs, default 5] [engines, default window,chromium]
// QM_BINARY_DIR names the build folder (its bin/quillmesh embeds the bundle,
// its bin/qm_command fills the storage); QM_FRONTEND_BUNDLE the built bundle
// (default frontend/dist/client).
import fs from "node:fs";
import path from "node:path";

import { openBrowser, startBackend, storeServers } from "../tests/frontend/browser_harness.mjs";
import { LineBackend } from "../tests/frontend/interface_server.mjs";
import { closeWindow, makeHome, quillmeshPath, startDisplay, startWindow, whileAlive } from "../tests/node/e2e/desktop_harness.mjs";
import { DEADLINE_MS, binaryDir, sleep, stopProcess, waitFor } from "../tests/node/e2e/harness.mjs";
import { checkGoal } from "./goal.mjs";

const runs = Number(process.argv[2] ?? 5);
const engines = (process.argv[3] ?? "window,chromium").split(",");
const counts = [15, 1_500];
const goalRatio = 3;
// After a step's result shows, the heartbeat runs on this long: what the
// step sets off after it (a list read again, a toast) counts too.
const settleMs = 500;
const commandTool = path.join(binaryDir, "bin", "qm_command");
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Runs in the page once per load: finding elements as a person names them,
// their middle on screen, and the heartbeat.
const pageLibrary = `window.__qmBench = {
  find(kind, text) {
    const named = (element) => (element.getAttribute("aria-label") ?? element.textContent.trim());
    const shown = (element) => element.getClientRects().length > 0;
    switch (kind) {
      case "button": return [...document.querySelectorAll("button")].find((b) => named(b) === text && shown(b)) ?? null;
      case "entry": return [...document.querySelectorAll('nav[aria-label="Entities"] button')].find((b) => b.textContent.includes(text) && shown(b)) ?? null;
      case "buttonStarting": return [...document.querySelectorAll("button")].find((b) => b.textContent.trim().startsWith(text) && shown(b)) ?? null;
      case "switch": return [...document.querySelectorAll("[role=switch]")].find((s) => (s.labels?.[0]?.textContent ?? "").trim().startsWith(text + " ")) ?? null;
      case "heading": return [...document.querySelectorAll("h2")].find((h) => h.textContent.trim() === text) ?? null;
      case "toast": return [...document.querySelectorAll("[data-sonner-toast]")].find((t) => t.textContent.includes(text)) ?? null;
      case "serversList": return document.querySelector('ul[aria-label="Servers"]');
      case "dark": return document.documentElement.classList.contains(text) ? document.documentElement : null;
    }
    return null;
  },
  point(kind, text) {
    const found = this.find(kind, text);
    if (!found) return null;
    if (document.getAnimations().some((a) => a.playState === "running" && a.effect?.getComputedTiming().iterations !== Infinity)) return null;
    found.scrollIntoView({ block: "nearest" });
    const box = found.getBoundingClientRect();
    const x = Math.round(box.left + box.width / 2), y = Math.round(box.top + box.height / 2);
    const top = document.elementFromPoint(x, y);
    return top && (top === found || found.contains(top) || top.control === found || top.closest("label")?.control === found) ? { x, y } : null;
  },
  start() {
    const beat = { max: 0, last: performance.now(), running: true, channel: new MessageChannel() };
    beat.channel.port1.onmessage = () => {
      const now = performance.now();
      if (now - beat.last > beat.max) beat.max = now - beat.last;
      beat.last = now;
      if (beat.running) beat.channel.port2.postMessage(0);
    };
    beat.channel.port2.postMessage(0);
    this.beat = beat;
  },
  stop() {
    const beat = this.beat;
    beat.running = false;
    beat.channel.port1.close();
    return Math.max(beat.max, performance.now() - beat.last);
  },
};
return true;`;

// The two engines behind one face: `run(body, args)` runs a function body
// in the page (its arguments as `arguments`), `click(at)` clicks there.
function chromiumEngine(page) {
  return {
    name: "Chromium",
    run: (body, args = []) => page.evaluate(`(function () { ${body} }).apply(null, ${JSON.stringify(args)})`),
    click: (at) => page.mouse.click(at.x, at.y),
  };
}

function windowEngine(driver) {
  return {
    name: "window",
    run: (body, args = []) => driver.execute(body, args),
    click: (at) =>
      driver.command("POST", "/actions", {
        actions: [{
          type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
          actions: [{ type: "pointerMove", x: at.x, y: at.y, duration: 0 }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }],
        }],
      }),
  };
}

const present = (engine, kind, text) => engine.run("return window.__qmBench.find(arguments[0], arguments[1]) !== null;", [kind, text]);
const shown = (engine, kind, text) => waitFor(() => present(engine, kind, text), DEADLINE_MS, `${kind} "${text}"`);

/// The longest task while the element `kind`/`text` is clicked and until
/// `done` holds, in ms.
async function timedClick(engine, [kind, text], done) {
  const at = await waitFor(() => engine.run("return window.__qmBench.point(arguments[0], arguments[1]);", [kind, text]), DEADLINE_MS, `${kind} "${text}" to click`);
  await engine.run("window.__qmBench.start(); return true;");
  await engine.click(at);
  await waitFor(done, DEADLINE_MS, `the result of a click on ${kind} "${text}"`);
  await sleep(settleMs);
  return engine.run("return window.__qmBench.stop();");
}

const steps = ["open a client's form", "flip one switch", "save a client", "collapse and expand the servers section", "switch the theme"];

/// One round from the client's view; the longest task of each step.
async function round(engine, client) {
  const figures = {};
  figures["open a client's form"] = await timedClick(engine, ["button", `Edit ${client}`], () => present(engine, "switch", "Server 0000"));
  const before = await engine.run("return window.__qmBench.find('switch', 'Server 0000').getAttribute('aria-checked');");
  figures["flip one switch"] = await timedClick(engine, ["switch", "Server 0000"], async () =>
    (await engine.run("return window.__qmBench.find('switch', 'Server 0000').getAttribute('aria-checked');")) !== before);
  figures["save a client"] = await timedClick(engine, ["button", "Save changes"], async () =>
    (await present(engine, "heading", client)) && (await present(engine, "toast", "Client updated")));
  const collapse = await timedClick(engine, ["buttonStarting", "Servers"], async () => !(await present(engine, "serversList", "")));
  const expand = await timedClick(engine, ["buttonStarting", "Servers"], () => present(engine, "serversList", ""));
  figures["collapse and expand the servers section"] = Math.max(collapse, expand);
  await timedClick(engine, ["button", "Settings"], () => present(engine, "heading", "Settings"));
  const dark = await timedClick(engine, ["button", "Dark"], () => present(engine, "dark", "dark"));
  const light = await timedClick(engine, ["button", "Light"], () => present(engine, "dark", "light"));
  figures["switch the theme"] = Math.max(dark, light);
  // Back to the client's view for the next round.
  await timedClick(engine, ["entry", client], () => present(engine, "heading", client));
  return figures;
}

/// Every step's median of `runs` rounds (after one not counted), with the
/// page opened on the client's view.
async function measure(engine, client) {
  await engine.run(pageLibrary);
  await shown(engine, "entry", client);
  await timedClick(engine, ["entry", client], () => present(engine, "heading", client));
  const rounds = [];
  for (let r = 0; r <= runs; r++) {
    const figures = await round(engine, client);
    if (r > 0) rounds.push(figures);
  }
  return Object.fromEntries(steps.map((step) => [step, median(rounds.map((figures) => figures[step]))]));
}

// A client application's configuration file where the scan finds the first
// client template; its name.
async function plantClient(backend, home) {
  const template = (await backend.call("get_client_templates", {})).data.templates[0];
  const configPath = template.configTemplate.replaceAll("{home}", home);
  fs.mkdirSync(path.dirname(configPath), { recursive: true });
  fs.writeFileSync(configPath, JSON.stringify({ mcpServers: {} }));
  return template.name;
}

const results = { window: {}, Chromium: {} };

// --- the quillmesh window -------------------------------------------------------

const display = engines.includes("window") ? await startDisplay() : null;
try {
  for (const count of display ? counts : []) {
    const home = makeHome({ inMemory: true });
    try {
      const backend = new LineBackend([commandTool, "--lines", "--data-dir", home.dataDir], { env: { ...process.env, HOME: home.home } });
      let client;
      try {
        client = await plantClient(backend, home.home);
        await storeServers(backend, count);
      } finally {
        await backend.close();
      }
      const window = await startWindow(quillmeshPath, home.home, display.display);
      try {
        const engine = windowEngine(window.driver);
        await waitFor(async () => (await window.driver.execute("return document.readyState")) === "complete", DEADLINE_MS, "the page");
        results.window[count] = await whileAlive(window, () => measure(engine, client), 30 * 60_000);
      } finally {
        await closeWindow(window);
      }
    } finally {
      fs.rmSync(home.home, { recursive: true, force: true });
    }
  }
} finally {
  if (display) await stopProcess(display.process);
}

// --- Chromium -------------------------------------------------------------------

for (const count of engines.includes("chromium") ? counts : []) {
  const env = await startBackend();
  try {
    const client = await plantClient(env.backend, env.home);
    await storeServers(env.backend, count);
    const browser = await openBrowser(env.server);
    try {
      await browser.page.goto(env.server.url);
      results.Chromium[count] = await measure(chromiumEngine(browser.page), client);
      if (browser.pageErrors.length) throw new Error(`errors in the page: ${browser.pageErrors.join("; ")}`);
    } finally {
      await browser.close();
    }
  } finally {
    await env.close();
  }
}

// --- the figures ----------------------------------------------------------------

console.log(`the main thread's longest task of each step, medians of ${runs} rounds, ${counts[0]} and ${counts[1]} servers (goal: at most ${goalRatio}× the ${counts[0]}-server figure)`);
for (const engine of ["window", "Chromium"].filter((name) => engines.includes(name.toLowerCase()))) {
  for (const step of steps) {
    const few = results[engine][counts[0]][step];
    const many = results[engine][counts[1]][step];
    const ratio = many / few;
    const met = checkGoal(ratio <= goalRatio, `${engine}, ${step}: ${many.toFixed(0)} ms at ${counts[1]} servers, ${ratio.toFixed(2)}× the ${few.toFixed(0)} ms at ${counts[0]}`);
    console.log(`  ${engine}, ${step}: ${few.toFixed(0)} ms at ${counts[0]}, ${many.toFixed(0)} ms at ${counts[1]}, ${ratio.toFixed(2)}× (${met ? "met" : "MISSED"})`);
  }
}
