// The development run (make dev) and what a shipped program never does.
// A program built for a development run loads its window from the
// interface's development server, the real one (Vite with hot reload,
// started here on port 1420 from the checkout's interface), under the
// development policy, and the server's pages pass the access check. The
// build's own quillmesh holds no trace of that address and, whatever it is
// told by arguments or the environment, shows only its own origin and never
// asks a server listening there. Both programs listen on 127.0.0.1:11111 and
// the servers on 1420, so this test locks both ports in CTest.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, test } from "node:test";

import {
  closeWindow, developmentPath, makeHome, quillmeshPath, startDisplay, startWindow, tempDir, waitFor,
} from "./desktop_harness.mjs";
import { DEADLINE_MS, sourceDir, stopProcess } from "./harness.mjs";

const frontendDir = path.join(sourceDir, "frontend");
const developmentAddress = "http://localhost:1420/";

let display;
before(async () => {
  display = await startDisplay();
});
after(async () => {
  await stopProcess(display.process);
});

// The Overview heading of the interface, once it has rendered (from the
// development server, after it has prepared the interface's packages, which
// may reload the page once).
function overview(driver) {
  return waitFor(() => driver.execute(`
    return [...document.querySelectorAll("h1, h2")].some((h) => h.textContent.trim() === "Overview") || null;`),
  60_000, "the interface's Overview");
}

// What the page's policy does with a request to the gateway, a socket to
// another port and an inline script: the violations reported (the page
// reports them as events of their own, later: it waits for one per probe,
// or the shared deadline), and whether the script ran.
async function policyProbe(driver) {
  await driver.command("POST", "/timeouts", { script: 2 * DEADLINE_MS });
  return driver.executeAsync(`const [deadlineMs, done] = arguments;
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective + " " + e.blockedURI));
    (async () => {
      await fetch("http://127.0.0.1:11111/health").catch(() => {});
      try { new WebSocket("ws://localhost:1421/"); } catch {}
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true;";
      document.head.append(script);
      const deadline = Date.now() + deadlineMs;
      while (violations.length < 3 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
      done({ violations: violations.sort(), inlineRan: window.__inlineRan === true });
    })();`, [DEADLINE_MS]);
}

test("a development build shows the development server's interface under the development policy", async () => {
  const { createServer } = await import(pathToFileURL(path.join(frontendDir, "node_modules", "vite", "dist", "node", "index.js")));
  const vite = await createServer({
    root: frontendDir,
    configFile: path.join(frontendDir, "vite.config.ts"),
    cacheDir: path.join(tempDir("qm-vite-"), "cache"),  // not the checkout's
    logLevel: "silent",
    clearScreen: false,
  });
  let sockets = 0;
  vite.ws.on("connection", () => sockets++);
  await vite.listen();
  const window = await startWindow(developmentPath, makeHome().home, display.display);
  try {
    const { driver } = window;
    await overview(driver);
    assert.equal(await driver.url(), developmentAddress);
    assert.match(window.program.stderr(), /Development run: the interface comes from http:\/\/localhost:1420\//);

    // The server's page is the program's own for the access check.
    assert.equal((await driver.invoke("get_servers")).ok.success, true);
    assert.deepEqual(await driver.invoke("plugin:app|version"), { ok: "0.0.39" });
    assert.deepEqual(await driver.invoke("plugin:window|set_title"), { err: "Command plugin:window|set_title not allowed by ACL" });

    // Hot reload: the page's socket to the server is admitted.
    await waitFor(() => sockets > 0 || null, DEADLINE_MS, "the page's hot-reload socket");
    // Everything else stays shut, as in production.
    assert.deepEqual(await policyProbe(driver), {
      violations: ["connect-src http://127.0.0.1:11111/health", "connect-src ws://localhost:1421/", "script-src-elem inline"],
      inlineRan: false,
    });
  } finally {
    assert.equal((await closeWindow(window)).status, 0);
    await vite.close();
  }
});

test("a shipped build never contacts the development server, whatever it is told", { skip: process.env.QM_DEVELOPMENT_RUN === "ON" && "this build folder's quillmesh is a development build" }, async () => {
  // The address is not in the program at all (and is in the development build).
  assert.equal(fs.readFileSync(quillmeshPath).includes("localhost:1420"), false);
  assert.equal(fs.readFileSync(developmentPath).includes("localhost:1420"), true);

  // A server on the development port that records every request.
  const requests = [];
  const servers = [];
  for (const host of ["127.0.0.1", "::1"]) {
    const server = http.createServer((request, response) => {
      requests.push(request.url);
      response.end("<!doctype html><title>development</title><h1>Overview</h1>");
    });
    const listening = await new Promise((resolve) => {
      server.once("error", () => resolve(false));
      server.listen(1420, host, () => resolve(true));
    });
    if (listening) servers.push(server);
  }
  assert.ok(servers.length > 0, "a server listens on port 1420");

  const told = { args: ["--dev", "--url", developmentAddress, developmentAddress],
    env: { QM_DEVELOPMENT_RUN: "ON", QM_DEVELOPMENT_SERVER: developmentAddress, DEV_SERVER_URL: developmentAddress } };
  const window = await startWindow(quillmeshPath, makeHome().home, display.display, told);
  try {
    const { driver } = window;
    await overview(driver);
    assert.equal(await driver.url(), "quillmesh://localhost/index.html");
    // The page cannot go there either: the main frame stays on the program's origin.
    await driver.execute(`location.href = ${JSON.stringify(developmentAddress)};`);
    assert.equal((await driver.invoke("get_servers")).ok.success, true);
    assert.equal(await driver.url(), "quillmesh://localhost/index.html");
    assert.deepEqual(await policyProbe(driver), {
      violations: ["connect-src http://127.0.0.1:11111/health", "connect-src ws://localhost:1421/", "script-src-elem inline"],
      inlineRan: false,
    });
  } finally {
    assert.equal((await closeWindow(window)).status, 0);
    for (const server of servers) await new Promise((resolve) => server.close(resolve));
  }
  assert.deepEqual(requests, []);
});
