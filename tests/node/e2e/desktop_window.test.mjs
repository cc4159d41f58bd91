// The desktop program `quillmesh` in a real window on a virtual display,
// driven through WebKit's WebDriver: its page, its calls, its local server
// and its files on a temporary HOME. The program listens on 127.0.0.1:11111,
// so these tests run one after another (and lock that port in CTest).
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  closeWindow, colourCount, decodePng, findWindow, localServer, makeHome, programEnv, quillmeshPath,
  standinPath, startDisplay, startProgram, startWindow, waitFor, windowProperty,
} from "./desktop_harness.mjs";
import { DEADLINE_MS, everythingStdioCommand, runProgram, sleep, stopProcess } from "./harness.mjs";

const emptyDiscovered = { tools: [], prompts: [], resources: [], resourceTemplates: [], capabilities: {} };
const serverForm = (name, command) => ({ request: { form: { name, transport: "stdio", command, discovered: emptyDiscovered } } });

let display;
before(async () => {
  display = await startDisplay();
});
after(async () => {
  await stopProcess(display.process);
});

// GET /health on a connection of its own, closed after the answer: a kept
// connection would hold the port after the program has ended.
function health() {
  return new Promise((resolve) => {
    const request = http.get(`${localServer}/health`, { agent: false, headers: { Connection: "close" } }, (response) => {
      let body = "";
      response.on("data", (d) => (body += d));
      response.on("end", () => resolve(response.statusCode === 200 ? JSON.parse(body) : null));
    });
    request.on("error", () => resolve(null));
  });
}

// First, while nothing has used the port yet: connections of earlier tests
// linger on it for a while (TIME-WAIT), and the blocker could not bind it.
describe("with port 11111 taken by another program", () => {
  test("the window works, the commands answer and the failed start is recorded", async () => {
    const blocker = net.createServer();
    await new Promise((resolve, reject) => {
      blocker.once("error", reject);
      blocker.listen(11111, "127.0.0.1", resolve);
    });
    const home = makeHome();
    const window = await startWindow(standinPath, home.home, display.display);
    try {
      const { driver } = window;
      assert.equal(await driver.execute("return window.__standinInlineScriptRan === true"), true,
        "the page's inline script with its hash runs");
      assert.deepEqual(await driver.invoke("plugin:app|version"), { ok: "0.0.39" });
      assert.equal((await driver.invoke("check_for_updates")).ok.success, false);
      await waitFor(() => /ERROR app_lib: Error starting gateway: /.test(window.program.stderr()), DEADLINE_MS, "the record");
      assert.match(window.program.stderr(), /INFO app_lib: Application started successfully/);
    } finally {
      const end = await closeWindow(window);
      await new Promise((resolve) => blocker.close(resolve));
      assert.equal(end.status, 0);
      assert.doesNotMatch(window.program.stderr(), /Gateway stopped/);
    }
  });
});

describe("the program on a fresh HOME", () => {
  const home = makeHome();
  let window;

  before(async () => {
    window = await startWindow(quillmeshPath, home.home, display.display);
  });
  after(async () => {
    if (window.program.process.exitCode === null) await closeWindow(window);
  });

  test("opens its window and serves the local server from the data folder", async () => {
    // The page paints shortly after the session starts.
    const shot = await waitFor(async () => {
      const image = decodePng(await window.driver.screenshot());
      return colourCount(image) > 10 ? image : null;
    }, DEADLINE_MS, "the window to show the page, not a blank area");
    assert.ok(shot.width >= 1100 && shot.height >= 790, `screenshot ${shot.width}x${shot.height}`);

    const found = findWindow(display.display, "quillmesh");
    assert.ok(found, "a top-level window titled quillmesh");
    assert.deepEqual([found.width, found.height], [1200, 1000]);
    assert.match(windowProperty(display.display, found.id, "WM_NORMAL_HINTS"), /minimum size: 1101 by 800/);
    assert.match(windowProperty(display.display, found.id, "WM_WINDOW_ROLE"), /"main"/);

    assert.equal((await waitFor(health, DEADLINE_MS, "/health")).success, true);
    assert.ok(fs.existsSync(path.join(home.dataDir, "database", "gateway.db")));
    assert.equal(await window.driver.url(), "quillmesh://localhost/index.html");
    // GLib's own report of a call it refused, such as a setting WebKit did not take.
    assert.doesNotMatch(window.program.stderr(), /CRITICAL \*\*/);
  });

  test("answers the page's calls with the commands' and the shell's texts", async () => {
    const { driver } = window;
    assert.deepEqual(await driver.invoke("plugin:app|version"), { ok: "0.0.39" });
    assert.deepEqual(await driver.invoke("check_for_updates"), {
      ok: { success: false, error: { code: "UPDATER-FAILED", message: "Failed to get updater: Updater does not have any endpoints set." } },
    });
    assert.deepEqual(await driver.invoke("discover_resources", {}), {
      err: "invalid args `request` for command `discover_resources`: command discover_resources missing required key request",
    });
    assert.deepEqual(await driver.invoke("plugin:window|set_title", { title: "x" }),
      { err: "Command plugin:window|set_title not allowed by ACL" });
    assert.deepEqual(await driver.invoke("plugin:fs|read_file"), { err: "Command plugin:fs|read_file not allowed by ACL" });
    assert.deepEqual(await driver.invoke("plugin:window|title"), { err: "Command plugin:window|title not found" });
    assert.deepEqual(await driver.invoke("plugin:shell|open", { path: "https://a" }), {
      err: "Scoped command argument at position 0 was found, but failed regex validation ^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+",
    });
  });

  test("answers with JSON text, and refuses a call whose arguments pass 64 MiB before reading them", async () => {
    const { driver } = window;
    assert.deepEqual(await driver.executeAsync(`const done = arguments[0];
      const invoke = window.__QUILLMESH_IPC__.invoke;
      Promise.all([invoke("get_servers"), invoke("plugin:app|version")]).then((answers) => done(answers.map((a) => typeof a)));`),
    ["string", "string"]);

    // {"pad":"…"}: 10 bytes around the filling; "é" is one unit of the page's
    // text but two bytes of UTF-8.
    const limit = 64 * 1024 * 1024;
    for (const [what, unit, units, refused] of [
      ["exactly 64 MiB", "x", limit - 10, false],
      ["one byte more", "x", limit - 9, true],
      ["under 64 MiB in the page's units, over in UTF-8", "é", limit / 2, true],
    ]) {
      const answer = await driver.executeAsync(`const [unit, units, done] = arguments;
        window.__QUILLMESH_IPC__.invoke("get_servers", { pad: unit.repeat(units) }).then(
          (text) => { const { success, error } = JSON.parse(text); done(error ? { success, error } : { success }); },
          (error) => done({ rejected: String(error) }));`, [unit, units]);
      if (refused) {
        assert.deepEqual(answer, {
          success: false,
          error: { code: "PAYLOAD_TOO_LARGE", message: "The call of get_servers is too large: its arguments are more than 64 MiB of JSON text" },
        }, what);
      } else {
        assert.deepEqual(answer, { success: true }, what);
      }
    }
    assert.equal((await driver.invoke("get_servers")).ok.success, true);
  });

  test("runs a command against a real MCP server", async () => {
    const answer = await window.driver.invoke("discover_resources", serverForm("everything", everythingStdioCommand()));
    assert.equal(answer.ok?.success, true, JSON.stringify(answer));
    assert.ok(answer.ok.data.discovered.tools.length > 0);
  });

  test("runs no script without its hash and reaches no address but its own", async () => {
    const { driver } = window;
    const ran = await driver.execute(
      "const s = document.createElement('script'); s.textContent = 'window.__injected = true';" +
      "document.head.appendChild(s); return window.__injected === true;");
    assert.equal(ran, false);
    const fetched = await driver.executeAsync(
      "const done = arguments[0]; fetch('http://127.0.0.1:11111/health').then(() => done('fetched'), (e) => done('refused'));");
    assert.equal(fetched, "refused");
    assert.ok(await health(), "the server itself answers");
    assert.equal(await driver.execute("return window.open('https://example.org/popup')"), null);
  });

  test("hands links that leave the program to the system's handler", async () => {
    const { driver } = window;
    assert.deepEqual(await driver.invoke("plugin:shell|open", { path: "https://example.org/opened" }), { ok: null });
    await waitFor(() => home.opened().includes("https://example.org/opened"), DEADLINE_MS, "the opener");

    for (const id of ["elsewhere-link", "external-link"]) {
      const link = await driver.command("POST", "/element", { using: "css selector", value: `#${id}` })
        .catch(() => null);
      if (!link) continue;  // the interface in this build has no such links
      const href = await driver.execute(`return document.getElementById('${id}').href`);
      await driver.command("POST", `/element/${Object.values(link)[0]}/click`, {});
      await waitFor(() => home.opened().includes(href), DEADLINE_MS, `the opener for ${id}`);
      assert.equal(await driver.url(), "quillmesh://localhost/index.html");
    }
    assert.equal((await driver.command("GET", "/window/handles")).length, 1);

    await driver.execute("location.href = 'https://example.org/away'");
    await sleep(300);
    assert.equal(await driver.url(), "quillmesh://localhost/index.html");
  });

  test("drops an answer whose page has reloaded, and goes on answering", async () => {
    const { driver } = window;
    await driver.execute("localStorage.setItem('qm-test', 'kept'); window.__first = true;");
    await driver.execute(
      "window.__QUILLMESH_IPC__.invoke('discover_resources', arguments[0]).then((v) => { window.__late = v; });" +
      "location.reload();", [serverForm("slow", "sleep 1")]);
    await waitFor(async () => (await driver.execute("return document.readyState")) === "complete" &&
      (await driver.execute("return window.__first === undefined")), DEADLINE_MS, "the reload");
    await sleep(1500);  // the answer for the old page has come and gone
    assert.equal(await driver.execute("return window.__late === undefined"), true);
    assert.deepEqual(await driver.invoke("plugin:app|version"), { ok: "0.0.39" });
  });

  test("ends with status 0 when the window closes, its server and processes with it", async () => {
    const { driver } = window;
    // A call still running when the window closes.
    await driver.execute("window.__QUILLMESH_IPC__.invoke('discover_resources', arguments[0])", [serverForm("slow", "sleep 30")]);
    await sleep(300);
    const end = await closeWindow(window);
    assert.equal(end.status, 0, window.program.stderr());
    assert.deepEqual(end.survivors, []);
    assert.equal(await health(), null);
    assert.match(window.program.stderr(), /Gateway stopped/);
  });

  test("keeps the page's storage across a restart", async () => {
    const again = await startWindow(quillmeshPath, home.home, display.display);
    try {
      assert.equal(await again.driver.execute("return localStorage.getItem('qm-test')"), "kept");
    } finally {
      assert.equal((await closeWindow(again)).status, 0);
    }
  });
});

describe("start-up failures", () => {
  test("a data folder that cannot be used ends the program with 101", async () => {
    const home = makeHome();
    fs.mkdirSync(path.dirname(home.dataDir), { recursive: true });
    fs.writeFileSync(home.dataDir, "a file where the data folder should be");
    const run = await runProgram(quillmeshPath, [], { env: programEnv(home.home, display.display) });
    assert.equal(run.status, 101, run.stderr);
    assert.match(run.stderr, /^Failed to setup app: error encountered during setup hook: Internal database setup failed: /m);
    assert.match(run.stderr, /ERROR app_lib: CRITICAL: Gateway initialization failed: Internal database setup failed: /);
    assert.doesNotMatch(run.stderr, /Error running application/);
  });

  test("a display that cannot be opened ends the program with 1", async () => {
    const home = makeHome();
    const run = await runProgram(quillmeshPath, [], { env: programEnv(home.home, ":4093") });
    assert.equal(run.status, 1, run.stderr);
    assert.match(run.stderr, /^Error running application: /m);
    assert.ok(!fs.existsSync(home.dataDir), "nothing was built");
  });
});
