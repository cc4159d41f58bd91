// The window under load, driven through WebKit's WebDriver: 2,000 servers
// and 10,000 events stored, 2,000 page calls over every command that answers
// an object, then the Overview left polling its events for two minutes with
// one new event arriving; the program is alive at the end and answered
// every call. The program listens on 127.0.0.1:11111, so this test locks
// that port in CTest.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";

import { closeWindow, makeHome, quillmeshPath, startDisplay, startWindow, whileAlive } from "./desktop_harness.mjs";
import { stopProcess } from "./harness.mjs";
import { WindowPage } from "./window_page.mjs";
import { assertAllAnswered, fillStorage, pollMs, soakCalls, soakPageScript } from "./desktop_soak.mjs";

let display;
let window;
const home = makeHome({ inMemory: true });
before(async () => {
  display = await startDisplay();
});
after(async () => {
  if (window && window.program.process.exitCode === null) {
    window.program.process.kill("SIGKILL");
    await window.driver.stop();
  }
  await stopProcess(display.process);
  fs.rmSync(home.home, { recursive: true, force: true });
});

test("the window through WebDriver: thousands of object answers and two minutes of polling, alive at the end", { timeout: 560_000 }, async () => {
  const calls = await fillStorage(home);
  window = await startWindow(quillmeshPath, home.home, display.display);
  const { driver } = window;
  await whileAlive(window, async () => {
    await new WindowPage(driver).find("heading", "", "Overview", 30_000);
    await driver.command("POST", "/timeouts", { script: 240_000 });
    await driver.execute(soakPageScript);
    const report = await driver.executeAsync(
      "const [plan, done] = arguments; window.__qmSoak.calls(plan).then(done, (error) => done({ failures: [String(error)] }));",
      [{ calls, total: soakCalls, parallel: 4 }]);
    assertAllAnswered(report, calls);

    // The Overview polls; halfway, an event it has to pick up.
    await new Promise((resolve) => setTimeout(resolve, pollMs / 2));
    assert.equal(await driver.executeAsync(
      "const done = arguments[0]; window.__qmSoak.newEventShown('Late server').then(() => done('shown'), (error) => done(String(error)));"),
      "shown");
    await new Promise((resolve) => setTimeout(resolve, pollMs / 2));
    assert.equal((await driver.invoke("get_servers")).ok.data.servers.length, 2_001);
  }, 280_000);
  const end = await closeWindow(window);
  assert.equal(end.status, 0, window.program.stderr().slice(-2000));
});
