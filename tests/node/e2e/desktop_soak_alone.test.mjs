// The window under load with no WebDriver attached (no inspector server
// either): the program with a page probe (tests/quillmesh_probe) whose
// script makes the page drive itself through the same soak as
// desktop_soak.test.mjs and report on the program's standard error. The
// program listens on 127.0.0.1:11111, so this test locks that port in CTest.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { makeHome, programEnv, startDisplay, startProgram } from "./desktop_harness.mjs";
import { binaryDir, stopProcess } from "./harness.mjs";
import { assertAllAnswered, fillStorage, pollMs, soakCalls, soakPageScript } from "./desktop_soak.mjs";
import { probeReports } from "./page_probe.mjs";

const probePath = path.join(binaryDir, "tests", "quillmesh_probe");

let display;
let program;
const home = makeHome({ inMemory: true });
before(async () => {
  display = await startDisplay();
});
after(async () => {
  if (program && program.process.exitCode === null) program.process.kill("SIGKILL");
  await stopProcess(display.process);
  fs.rmSync(home.home, { recursive: true, force: true });
});

// The page's own run: once the Overview shows, the calls, then the polling
// Overview with the new event halfway; each step reported as it ends.
const driveScript = (plan) => `${soakPageScript}
(() => {
  const report = (step, what = {}) =>
    window.webkit.messageHandlers.quillmesh_probe.postMessage(JSON.stringify({ step, ...what }));
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  report("document");
  const soak = window.__qmSoak;
  const overview = () => [...document.querySelectorAll("h1")].some((h) => h.textContent.trim() === "Overview");
  document.addEventListener("DOMContentLoaded", async () => {
    try {
      await soak.until(overview, 30000, "the Overview");
      report("calls", { report: await soak.calls(${JSON.stringify(plan)}) });
      await pause(${pollMs / 2});
      await soak.newEventShown("Late server");
      report("event");
      await pause(${pollMs / 2});
      const servers = JSON.parse(await window.__QUILLMESH_IPC__.invoke("get_servers", {})).data.servers.length;
      report("done", { servers });
    } catch (error) {
      report("failed", { error: error && error.message ? error.message + " at " + error.stack : String(error) });
    }
  });
})();
`;

test("the window driving itself, no WebDriver: thousands of object answers and two minutes of polling, alive at the end", { timeout: 560_000 }, async () => {
  const calls = await fillStorage(home);
  const script = path.join(home.home, "soak-probe.js");
  fs.writeFileSync(script, driveScript({ calls, total: soakCalls, parallel: 4 }));
  program = startProgram(probePath, { ...programEnv(home.home, display.display), QM_PAGE_PROBE: script });
  const reports = probeReports(program);

  assertAllAnswered((await reports.next("calls", 120_000)).report, calls);
  await reports.next("event", pollMs);
  assert.equal((await reports.next("done", pollMs)).servers, 2_001);
  assert.equal(reports.seen("document"), 1, "the page was never loaded again (a crashed web process reloads it)");
  assert.equal(reports.seen("failed"), 0);

  program.process.kill("SIGTERM");
  const end = await program.exited;
  assert.equal(end.status, 0, program.stderr().slice(-2000));
});
