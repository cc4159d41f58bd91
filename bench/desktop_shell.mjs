// The desktop program under Xvfb, in one run:
//   start      from starting quillmesh to the first command answered from its
//              page (through WebKit's WebDriver, which attaches to the program
//              and loads the page again in a view of its own, so this is an
//              upper bound of what a user waits for);
//   page       the round trip of one command called from the page through the
//              shell's invoke channel, CALLS calls timed in the page: the page's
//              clock moves in steps of about a millisecond, so each sample is the
//              mean of a batch of BATCH calls in a row (p50/p99 over the batches),
//              and the mean over all calls is shown beside;
//   direct     the same command through the command table directly
//              (bin/desktop_command_latency), beside it;
//   memory     resident memory of the program and of its web processes;
//   get_servers with 100, 1,000 and 2,000 servers stored: p50 of 20 calls
//              from the page (each answer parsed, as the page does) beside
//              the same call on the command table, once the page shows its
//              list (its last row reached with End in the sidebar);
//   first call the page's first answered call after the program starts, with
//              no WebDriver: the user-timing mark the page sets
//              ("quillmesh:first-answer"), which a page probe
//              (tests/quillmesh_probe) posts through the shell to the
//              program's standard error; beside it the floor of a bare
//              WebKitGTK window (bin/webkit_floor) showing a static page, and
//              the same window booting our built interface against a
//              stand-in channel that answers at once; medians of RUNS starts.
//   channel    the floor under a page call: CALLS round trips of WebKit's own
//              message channel with a reply in a bare window (bin/webkit_floor
//              --replies), timed in its page the same way.
// Goals, each a ratio to a floor measured in the same run: a page call at p50
// at most 3× the bare channel's round trip plus the direct call; get_servers
// with 1,000 servers at most 20× the direct call at p50; the first call
// without WebDriver at most 1.15× the bare window booting our interface. The
// start through WebDriver is printed beside them, with no goal of its own
// (the driver's own view and page load are most of it). A missed goal makes
// the benchmark exit non-zero.
//
//   node bench/desktop_shell.mjs [command, default get_servers] [calls, default 500]
// QM_BINARY_DIR names the build folder.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { performance } from "node:perf_hooks";

import { LineBackend } from "../tests/frontend/interface_server.mjs";
import { storeServers } from "../tests/frontend/browser_harness.mjs";
import {
  Driver, closeWindow, makeHome, programEnv, quillmeshPath, startDisplay, startProgram, startWindow,
} from "../tests/node/e2e/desktop_harness.mjs";
import { binaryDir, descendants, freePort, processName, rssKiB, sourceDir, stopProcess } from "../tests/node/e2e/harness.mjs";
import { probeReports } from "../tests/node/e2e/page_probe.mjs";
import { WindowPage, entities, sidebarServers } from "../tests/node/e2e/window_page.mjs";
import { checkGoal } from "./goal.mjs";
import { percentile } from "./latency.mjs";

const COMMAND = process.argv[2] ?? "get_servers";
const CALLS = Number(process.argv[3] ?? 500);
const WARMUP = 50;
const BATCH = 10;
const GOAL_PAGE_OVER_FLOOR = 3;
const GOAL_SERVERS_OVER_DIRECT = 20;
const GOAL_FIRST_OVER_FLOOR = 1.15;

const display = await startDisplay();
const home = makeHome();
const inspectorPort = await freePort();
const started = performance.now();
const program = startProgram(quillmeshPath, programEnv(home.home, display.display, inspectorPort));
const driver = await Driver.attach(inspectorPort);
const first = await driver.invoke(COMMAND);
const firstMs = performance.now() - started;

const page = await driver.executeAsync(`
  const [name, warmup, calls, batch, done] = arguments;
  const invoke = window.__QUILLMESH_IPC__.invoke;
  (async () => {
    for (let i = 0; i < warmup; i++) await invoke(name).catch(() => {});
    const samples = [];
    const begin = performance.now();
    for (let i = 0; i < calls; i += batch) {
      const start = performance.now();
      for (let k = 0; k < batch; k++) await invoke(name).catch(() => {});
      samples.push((performance.now() - start) / batch);
    }
    done({ samples, mean: (performance.now() - begin) / calls });
  })();`, [COMMAND, WARMUP, CALLS, BATCH]);
const sorted = page.samples.sort((a, b) => a - b);
const directLatency = (command, calls, dataDir) =>
  JSON.parse(execFileSync(path.join(binaryDir, "bin", "desktop_command_latency"), [command, String(calls), ...(dataDir ? [dataDir] : [])]).toString());
const direct = directLatency(COMMAND, CALLS);

const memory = [[program.process.pid, "quillmesh"], ...descendants(program.process.pid).map((pid) => [pid, processName(pid)])]
  .map(([pid, name]) => ({ name, kib: rssKiB(pid) }))
  .filter(({ kib }) => kib > 0);
await closeWindow({ program, driver });

const us = (ms) => `${(ms * 1000).toFixed(0).padStart(7)} µs`;
const p50 = percentile(sorted, 50);
console.log(`command ${COMMAND} (${first.ok !== undefined ? "answered" : `rejected: ${first.err}`})`);
if (first.ok === undefined) {
  // The figures below would time an error answer, not the command.
  console.error(`the command ${COMMAND} was rejected: ${first.err}`);
  process.exitCode = 1;
}
console.log(`start to first answer from the page (WebDriver): ${firstMs.toFixed(0)} ms (no goal: see the first call without WebDriver below)`);
console.log(`page call     p50 ${us(p50)}  p99 ${us(percentile(sorted, 99))}  mean ${us(page.mean)}  (${CALLS} calls, batches of ${BATCH})`);
console.log(`direct call   p50 ${us(direct.p50_us / 1000)}  p99 ${us(direct.p99_us / 1000)}`);
for (const { name, kib } of memory) console.log(`resident ${name.padEnd(22)} ${(kib / 1024).toFixed(1)} MiB`);
console.log(`resident total                 ${(memory.reduce((s, m) => s + m.kib, 0) / 1024).toFixed(1)} MiB`);

// --- get_servers with many servers stored ----------------------------------
const SERIES = [100, 1_000, 2_000];
const SERIES_CALLS = 20;
const commandTool = path.join(binaryDir, "bin", "qm_command");
const series = [];
for (const count of SERIES) {
  const home = makeHome({ inMemory: true });
  const backend = new LineBackend([commandTool, "--lines", "--data-dir", home.dataDir], { env: { ...process.env, HOME: home.home } });
  await storeServers(backend, count);
  await backend.close();
  const window = await startWindow(quillmeshPath, home.home, display.display);
  // Once the page has shown them all (its own first readings done), the
  // last reached as a person reaches it, by the list's own keys: Tab to the
  // list, End. Ten calls more warm it up.
  const shown = new WindowPage(window.driver);
  await shown.seen("button", entities, "Server 0000", 60_000);
  await shown.tabTo("button Server 0000", 4);
  await shown.press("End");
  await shown.focusedRowShows(entities, sidebarServers, `Server ${String(count - 1).padStart(4, "0")}`);
  const samples = await window.driver.executeAsync(`
    const [calls, done] = arguments;
    const invoke = window.__QUILLMESH_IPC__.invoke;
    (async () => {
      for (let i = 0; i < 10; i++) JSON.parse(await invoke("get_servers"));
      const samples = [];
      for (let i = 0; i < calls; i++) {
        const start = performance.now();
        const answer = JSON.parse(await invoke("get_servers"));
        samples.push(performance.now() - start);
        if (answer.data.servers.length === 0) throw new Error("no servers");
      }
      done(samples);
    })();`, [SERIES_CALLS]);
  await closeWindow(window);
  const directMs = directLatency("get_servers", SERIES_CALLS, home.dataDir).p50_us / 1000;
  fs.rmSync(home.home, { recursive: true, force: true });
  series.push({ count, page: percentile(samples.sort((a, b) => a - b), 50), direct: directMs });
}
for (const { count, page, direct: directMs } of series) {
  console.log(`get_servers, ${String(count).padStart(5)} servers: page p50 ${page.toFixed(1).padStart(6)} ms, direct p50 ${directMs.toFixed(1).padStart(6)} ms (${SERIES_CALLS} calls)`);
}

// --- the first call after start, without WebDriver ---------------------------
const RUNS = 5;
const median = (values) => percentile([...values].sort((a, b) => a - b), 50);
const markScript = `
new PerformanceObserver((list) => {
  for (const entry of list.getEntries()) {
    if (entry.name === "quillmesh:first-answer") {
      window.webkit.messageHandlers.quillmesh_probe.postMessage(JSON.stringify({ step: "first-answer", at: performance.timeOrigin + entry.startTime }));
    }
  }
}).observe({ type: "mark", buffered: true });
`;
// The stand-in channel of the floor's interface: every call answered at once
// by the floor's window, through WebKit's message channel with a reply, as the
// program's page is answered by its shell. The answer reaches the page only
// once its main thread is free to take it, in the floor as in the program.
const standInChannel = `
const channel = window.webkit.messageHandlers.quillmesh_floor;
const answers = {
  "plugin:app|version": JSON.stringify("0.0.0"),
  get_servers: JSON.stringify({ success: true, data: { servers: [] } }),
  get_clients: JSON.stringify({ success: true, data: { clients: [] } }),
  get_system_events: JSON.stringify({ success: true, data: [] }),
};
const failure = JSON.stringify({ success: false, error: { code: "STAND-IN", message: "not answered here" } });
Object.defineProperty(window, "__QUILLMESH_IPC__", {
  value: Object.freeze({ invoke: (name) => channel.postMessage({ name, args: "{}" }).then(() => answers[name] ?? failure) }),
});
`;
const work = fs.mkdtempSync(path.join(fs.existsSync("/dev/shm") ? "/dev/shm" : "/tmp", "qm-bench-first-"));
const markFile = path.join(work, "mark.js");
fs.writeFileSync(markFile, markScript);
const floorBundleFile = path.join(work, "floor-bundle.js");
fs.writeFileSync(floorBundleFile, standInChannel + markScript);

// Starts `binary`, waits for the probe's report `step` and gives it with its
// time after the start; the program is then ended.
async function report(binary, args, env, step, fromStdout, ms = 30_000) {
  const begun = Date.now();
  const child = spawn(binary, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (status, signal) => resolve({ status, signal })));
  const program = { process: fromStdout ? { stderr: child.stdout } : child, exited, stderr: () => stderr };
  const found = await probeReports(program, fromStdout ? /^(.*)$/ : undefined).next(step, ms);
  child.kill("SIGTERM");
  await exited;
  return { report: found, afterMs: found.at - begun };
}
const firstReport = async (...args) => (await report(...args)).afterMs;

const starts = { program: [], floor: [], bundle: [] };
const floorPath = path.join(binaryDir, "bin", "webkit_floor");
const channelFloor = (await report(floorPath, ["--replies", String(CALLS), String(BATCH)], programEnv(work, display.display), "replies", true, 120_000)).report;
const channelP50 = percentile(channelFloor.samples.sort((a, b) => a - b), 50);
const bundleDir = path.join(sourceDir, "frontend", "dist", "client");
// Every start, the program's and the floors' alike, in a HOME of its own that
// nothing has started in before: a HOME kept across the floors' starts warmed
// what the toolkit and the engine keep there, and made the floor 0.1-0.15 s
// quicker than a first start.
const inFreshHome = async (start) => {
  const home = makeHome({ inMemory: true });
  try {
    return await start(programEnv(home.home, display.display));
  } finally {
    // The web engine's processes may still be writing there a moment after the program ended.
    fs.rmSync(home.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
};
for (let run = 0; run < RUNS; run++) {
  starts.program.push(await inFreshHome((env) => firstReport(path.join(binaryDir, "tests", "quillmesh_probe"), [],
    { ...env, QM_PAGE_PROBE: markFile }, "first-answer", false)));
  starts.floor.push(await inFreshHome((env) => firstReport(floorPath, [], env, "script", true)));
  starts.bundle.push(await inFreshHome((env) => firstReport(floorPath, [bundleDir], { ...env, QM_PAGE_PROBE: floorBundleFile },
    "first-answer", true)));
}
fs.rmSync(work, { recursive: true, force: true });
await stopProcess(display.process);

const at1000 = series.find(({ count }) => count === 1_000);
const firstCallMs = median(starts.program);
const bundleFloorMs = median(starts.bundle);
const pageFloor = channelP50 + direct.p50_us / 1000;
console.log(`floor: WebKit's own reply channel p50 ${us(channelP50)} (${CALLS} calls, batches of ${BATCH})`);
console.log(`page call at p50: ${(p50 / pageFloor).toFixed(2)}× the bare channel plus the direct call (goal at most ${GOAL_PAGE_OVER_FLOOR}×)`);
checkGoal(p50 <= GOAL_PAGE_OVER_FLOOR * pageFloor, `a page call took ${us(p50).trim()} at p50, ${(p50 / pageFloor).toFixed(2)}× ` +
  `the bare channel's ${us(channelP50).trim()} plus the direct call's ${us(direct.p50_us / 1000).trim()} (goal at most ${GOAL_PAGE_OVER_FLOOR}×)`);
console.log(`get_servers with 1,000 servers: page ${(at1000.page / at1000.direct).toFixed(1)}× the direct call at p50 (goal at most ${GOAL_SERVERS_OVER_DIRECT}×)`);
checkGoal(at1000.page <= GOAL_SERVERS_OVER_DIRECT * at1000.direct, `get_servers with 1,000 servers takes ${at1000.page.toFixed(1)} ms ` +
  `at p50 from the page, ${(at1000.page / at1000.direct).toFixed(1)}× the direct ${at1000.direct.toFixed(1)} ms (goal at most ${GOAL_SERVERS_OVER_DIRECT}×)`);
console.log(`first call after start, no WebDriver: median ${firstCallMs.toFixed(0)} ms of ${RUNS} (${starts.program.map((v) => v.toFixed(0)).join(", ")})`);
console.log(`  floor: a bare WebKitGTK window's static page runs its script at ${median(starts.floor).toFixed(0)} ms (${starts.floor.map((v) => v.toFixed(0)).join(", ")})`);
console.log(`  floor: the same window booting our interface to its first answer at ${bundleFloorMs.toFixed(0)} ms (${starts.bundle.map((v) => v.toFixed(0)).join(", ")})`);
console.log(`  the first call at ${(firstCallMs / bundleFloorMs).toFixed(2)}× the bare window booting our interface (goal at most ${GOAL_FIRST_OVER_FLOOR}×)`);
checkGoal(firstCallMs <= GOAL_FIRST_OVER_FLOOR * bundleFloorMs, `the first call after start comes at ${firstCallMs.toFixed(0)} ms, ` +
  `${(firstCallMs / bundleFloorMs).toFixed(2)}× the bare window booting our interface (${bundleFloorMs.toFixed(0)} ms; goal at most ${GOAL_FIRST_OVER_FLOOR}×)`);
