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
//   memory     resident memory of the program and of its web processes.
// Goals: the first answer within 1.5 s; a page call within 1 ms of the direct call at p50.
//
//   node bench/desktop_shell.mjs [command, default get_servers] [calls, default 500]
// QM_BINARY_DIR names the build folder.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { performance } from "node:perf_hooks";

import {
  Driver, closeWindow, makeHome, programEnv, quillmeshPath, startDisplay, startProgram,
} from "../tests/node/e2e/desktop_harness.mjs";
import { binaryDir, descendants, freePort, stopProcess } from "../tests/node/e2e/harness.mjs";
import { checkGoal } from "./goal.mjs";
import { percentile } from "./latency.mjs";

const COMMAND = process.argv[2] ?? "get_servers";
const CALLS = Number(process.argv[3] ?? 500);
const WARMUP = 50;
const BATCH = 10;
const GOAL_FIRST_MS = 1500;
const GOAL_PAGE_OVER_DIRECT_MS = 1;

function rssKiB(pid) {
  try {
    const match = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

function processName(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "?";
  }
}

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
const direct = JSON.parse(execFileSync(path.join(binaryDir, "bin", "desktop_command_latency"), [COMMAND, String(CALLS)]).toString());

const memory = [[program.process.pid, "quillmesh"], ...descendants(program.process.pid).map((pid) => [pid, processName(pid)])]
  .map(([pid, name]) => ({ name, kib: rssKiB(pid) }))
  .filter(({ kib }) => kib > 0);
await closeWindow({ program, driver });
await stopProcess(display.process);

const us = (ms) => `${(ms * 1000).toFixed(0).padStart(7)} µs`;
const p50 = percentile(sorted, 50);
console.log(`command ${COMMAND} (${first.ok !== undefined ? "answered" : `rejected: ${first.err}`})`);
if (first.ok === undefined) {
  // The figures below would time an error answer, not the command.
  console.error(`the command ${COMMAND} was rejected: ${first.err}`);
  process.exitCode = 1;
}
console.log(`start to first answer from the page: ${firstMs.toFixed(0)} ms (goal ${GOAL_FIRST_MS} ms)`);
checkGoal(firstMs <= GOAL_FIRST_MS,
  `the first answer from the page came ${firstMs.toFixed(0)} ms after the start, more than ${GOAL_FIRST_MS} ms`);
console.log(`page call     p50 ${us(p50)}  p99 ${us(percentile(sorted, 99))}  mean ${us(page.mean)}  (${CALLS} calls, batches of ${BATCH})`);
console.log(`direct call   p50 ${us(direct.p50_us / 1000)}  p99 ${us(direct.p99_us / 1000)}`);
const overDirect = p50 - direct.p50_us / 1000;
console.log(`page - direct at p50: ${us(overDirect)} (goal under ${GOAL_PAGE_OVER_DIRECT_MS * 1000} µs)`);
checkGoal(overDirect < GOAL_PAGE_OVER_DIRECT_MS, `a page call took ${us(overDirect).trim()} more than the direct ` +
  `call at p50, not under ${GOAL_PAGE_OVER_DIRECT_MS * 1000} µs`);
for (const { name, kib } of memory) console.log(`resident ${name.padEnd(22)} ${(kib / 1024).toFixed(1)} MiB`);
console.log(`resident total                 ${(memory.reduce((s, m) => s + m.kib, 0) / 1024).toFixed(1)} MiB`);
