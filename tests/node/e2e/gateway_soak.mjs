// What users do with the gateway for hours, for a few minutes: bridges of
// four clients connect through the official SDK client, list and call, and
// leave (closing, or killed outright), while the servers are added, changed,
// associated and removed through the commands, and the upstream servers die
// and come back (server-everything over stdio, killed; over Streamable HTTP,
// killed and started again on its port). The gateway is qm_command serving
// its local server while it reads the calls, as the desktop program does
// while its page calls.
//
// Every call is answered (a result or an error, never a hang), no program
// reports a sanitizer fault, the gateway serves every server at the end and
// shuts down cleanly when its input ends. The gateway's resident memory is
// sampled all along and printed.
//
// Run with node's test runner; QM_SOAK_SECONDS (default 300) is how long
// the load lasts, QM_SOAK_BRIDGES (default 8) how many bridges at a time.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { test } from "node:test";

import {
  DEADLINE_MS, Client, StdioClientTransport, binaryDir, connectorPath, descendants, discoverHttp, discoverStdio,
  endsWithThisProcess, everythingScript, everythingStdioCommand, freePort, seedDatabase, sleep, stopProcess, tempDir,
  waitFor,
} from "./harness.mjs";

const soakMs = Number(process.env.QM_SOAK_SECONDS ?? 300) * 1000;
const bridgesAtOnce = Number(process.env.QM_SOAK_BRIDGES ?? 8);
const commandPath = path.join(binaryDir, "bin", "qm_command");
// What the address and undefined-behaviour sanitizers print when they find a fault.
const sanitizerReport = /AddressSanitizer|LeakSanitizer|ThreadSanitizer|runtime error:/;
const callTimeoutMs = 30_000;
const clients = ["soak-local", "soak-remote", "soak-both", "soak-none"];

// server-everything over Streamable HTTP on `port`; started again on the same port after a kill.
async function startHttpOn(port) {
  for (;;) {
    const child = endsWithThisProcess(spawn(process.execPath, [everythingScript, "streamableHttp"], {
      env: { ...process.env, PORT: String(port) }, stdio: ["ignore", "ignore", "pipe"] }));
    let log = "";
    child.stderr.on("data", (d) => (log += d));
    await waitFor(() => log.includes("listening on port") || child.exitCode !== null, DEADLINE_MS, "server-everything HTTP");
    if (child.exitCode === null) return child;
    // The port of the one killed may not be free yet.
    if (!log.includes("already in use")) throw new Error(`server-everything HTTP did not start: ${log}`);
    await sleep(200);
  }
}

// qm_command serving on a port of the system's choosing; `call` sends one
// command line and resolves to its reply line ({ ok } or { err }).
async function startCommandGateway(dataDir) {
  const args = ["--data-dir", dataDir, "--lines", "--serve-port", "0", "--log-level", "error"];
  const child = endsWithThisProcess(spawn(commandPath, args, { stdio: ["pipe", "pipe", "pipe"] }));
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  let first;
  const listening = new Promise((resolve) => (first = resolve));
  lines.on("line", (line) => {
    if (first) {
      const resolve = first;
      first = undefined;
      resolve(line);
      return;
    }
    waiting.shift()?.(JSON.parse(line));
  });
  const line = await listening;
  const match = /^Listening on 127\.0\.0\.1:(\d+)$/.exec(line);
  if (!match) throw new Error(`the gateway does not listen: ${line} ${stderr}`);
  const port = Number(match[1]);
  return {
    process: child,
    wsUrl: `ws://127.0.0.1:${port}/ws`,
    stderr: () => stderr,
    call(name, args) {
      return new Promise((resolve) => {
        waiting.push(resolve);
        child.stdin.write(`${JSON.stringify({ name, args })}\n`);
      });
    },
  };
}

function residentKiB(pid) {
  const match = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
  return match ? Number(match[1]) : NaN;
}

const pick = (items) => items[Math.floor(Math.random() * items.length)];

test("bridges come and go while servers change and upstream servers die: every call answered, no fault", {
  timeout: soakMs + 240_000,
}, async () => {
  const dataDir = tempDir("qm-soak-");
  const httpPort = await freePort();
  let http = await startHttpOn(httpPort);
  const httpUrl = `http://127.0.0.1:${httpPort}/mcp`;
  const [stdioItems, httpItems] = await Promise.all([discoverStdio(), discoverHttp(httpUrl)]);
  seedDatabase(dataDir, {
    servers: [
      { id: "local", transport: "stdio", command: everythingStdioCommand(), discovered: stdioItems },
      { id: "remote", transport: "http", url: httpUrl, discovered: httpItems },
    ],
    clients: [
      { id: "soak-local", servers: ["local"] }, { id: "soak-remote", servers: ["remote"] },
      { id: "soak-both", servers: ["local", "remote"] }, { id: "soak-none", servers: [] },
    ],
  });
  const gateway = await startCommandGateway(dataDir);
  const pid = gateway.process.pid;
  const counts = { sessions: 0, killedBridges: 0, calls: 0, answered: 0, errors: 0, changes: 0, upstreamKills: 0 };
  const faults = [];
  const errorTexts = new Map();
  const memory = [];
  const started = Date.now();
  const deadline = started + soakMs;
  const running = () => Date.now() < deadline && faults.length === 0;

  // One bridge's visit: connect, list, call a few tools, leave.
  async function visit() {
    const transport = new StdioClientTransport({
      command: connectorPath, args: ["--client-id", pick(clients), "--ws-url", gateway.wsUrl], stderr: "pipe" });
    let bridgeErr = "";
    const client = new Client({ name: "qm-soak", version: "0.1.0" });
    const options = { timeout: callTimeoutMs };
    try {
      await client.connect(transport, options);
      transport.stderr?.on("data", (d) => (bridgeErr += d));
      counts.sessions++;
      const call = async (what, run) => {
        counts.calls++;
        try {
          await run();
          counts.answered++;
        } catch (error) {
          // An answer that is an error is fine (its server died or went); no answer is not.
          if (error?.code === -32001 || /timed out/i.test(String(error?.message))) {
            faults.push(`${what}: no answer within ${callTimeoutMs} ms`);
          }
          counts.errors++;
          // By method and server (the part of a tool's name before its dot).
          const text = `${what.replace(/ [^.]*$/, " (first server)").replace(/ ([^ ]*)\.echo$/, " $1")}: ` +
            String(error?.message).slice(0, 120);
          errorTexts.set(text, (errorTexts.get(text) ?? 0) + 1);
        }
      };
      let tools = [];
      await call("tools/list", async () => { tools = (await client.listTools(undefined, options)).tools; });
      const echoes = tools.filter((t) => t.name === "echo" || t.name.endsWith(".echo"));
      for (let i = 0; i < 6 && echoes.length; i++) {
        const name = pick(echoes).name;
        await call(`tools/call ${name}`, async () => {
          const result = await client.callTool({ name, arguments: { message: `m${i}` } }, undefined, options);
          if (!result.isError) assert.equal(result.content[0].text, `Echo: m${i}`);
        });
      }
      await call("prompts/list", () => client.listPrompts(undefined, options));
      await call("ping", () => client.ping(options));
    } catch (error) {
      faults.push(`a bridge's session: ${error?.stack ?? error}`);
    } finally {
      if (Math.random() < 0.25 && transport.pid) {
        counts.killedBridges++;
        process.kill(transport.pid, "SIGKILL");
      }
      await client.close().catch(() => {});
      if (sanitizerReport.test(bridgeErr)) faults.push(`the bridge: ${bridgeErr.slice(-3000)}`);
    }
  }

  async function bridges() {
    while (running()) await visit();
  }

  // Servers added, associated, changed and removed; at most four added at a time.
  async function changes() {
    const added = [];
    for (let n = 0; running(); n++) {
      const expectOk = async (name, args) => {
        const reply = await gateway.call(name, args);
        if (reply.err !== undefined || reply.ok?.success === false) {
          faults.push(`${name}: ${JSON.stringify(reply)}`);
        }
        counts.changes++;
        return reply.ok;
      };
      const action = added.length >= 4 ? "remove" : pick(["add", "add", "change", "associate", "remove"]);
      if (action === "add" || added.length === 0) {
        const stdio = Math.random() < 0.5;
        const form = stdio
          ? { name: `Soak stdio ${n}`, transport: "stdio", command: everythingStdioCommand(), env: { QM_SOAK: `${n}` },
            discovered: stdioItems }
          : { name: `Soak http ${n}`, transport: "http", url: httpUrl, discovered: httpItems };
        const saved = await expectOk("save_server", { request: { form } });
        if (saved?.data?.id) added.push({ id: saved.data.id, form });
      } else if (action === "change") {
        const server = pick(added);
        server.form = { ...server.form, description: `changed at ${n}` };
        await expectOk("save_server", { request: { id: server.id, form: server.form } });
      } else if (action === "associate") {
        const some = added.filter(() => Math.random() < 0.5).map((s) => s.id);
        await expectOk("set_client_server_ids", { request: { clientId: pick(clients.slice(0, 3)), serverIds:
          [...(Math.random() < 0.5 ? ["local"] : []), ...(Math.random() < 0.5 ? ["remote"] : []), ...some] } });
      } else {
        const server = added.splice(Math.floor(Math.random() * added.length), 1)[0];
        await expectOk("remove_server", { id: server.id });
      }
      await sleep(700);
    }
    // The first three clients get their seeded servers back for the last round.
    await expectAssociations();
  }

  async function expectAssociations() {
    for (const [clientId, serverIds] of [["soak-local", ["local"]], ["soak-remote", ["remote"]],
      ["soak-both", ["local", "remote"]]]) {
      const reply = await gateway.call("set_client_server_ids", { request: { clientId, serverIds } });
      if (reply.err !== undefined) faults.push(`set_client_server_ids: ${reply.err}`);
    }
  }

  // The upstream servers die: the HTTP one is started again on its port.
  async function deaths() {
    for (let n = 0; running(); n++) {
      await sleep(10_000);
      if (!running()) break;
      counts.upstreamKills++;
      if (n % 2 === 0) {
        const exited = once(http, "exit");
        http.kill("SIGKILL");
        await exited;
        await sleep(1000);
        http = await startHttpOn(httpPort);
      } else {
        const stdio = descendants(pid).filter((child) => {
          try {
            return fs.readFileSync(`/proc/${child}/cmdline`, "utf8").includes("server-everything");
          } catch {
            return false;
          }
        });
        for (const child of stdio.filter(() => Math.random() < 0.5)) {
          try {
            process.kill(child, "SIGKILL");
          } catch {
            // gone
          }
        }
      }
    }
  }

  async function sampleMemory() {
    while (running()) {
      memory.push([Math.round((Date.now() - started) / 1000), residentKiB(pid)]);
      await sleep(5000);
    }
  }

  try {
    await Promise.all([
      ...Array.from({ length: bridgesAtOnce }, bridges), changes(), deaths(), sampleMemory(),
    ]);
    assert.deepEqual(faults, []);

    // Every server is served again: a bridge of the client with both calls each.
    const last = new StdioClientTransport({
      command: connectorPath, args: ["--client-id", "soak-both", "--ws-url", gateway.wsUrl], stderr: "inherit" });
    const client = new Client({ name: "qm-soak-last", version: "0.1.0" });
    await client.connect(last);
    for (const name of ["echo", "remote.echo"]) {
      const result = await client.callTool({ name, arguments: { message: "last" } });
      assert.equal(result.content[0].text, "Echo: last", `${name}: ${JSON.stringify(result)}`);
    }
    await client.close();
    memory.push([Math.round((Date.now() - started) / 1000), residentKiB(pid)]);

    gateway.process.stdin.end();
    const [code, signal] = await once(gateway.process, "exit");
    assert.doesNotMatch(gateway.stderr(), sanitizerReport, gateway.stderr().slice(-5000));
    assert.equal(signal, null);
    assert.equal(code, 0, gateway.stderr().slice(-3000));
  } finally {
    console.log(`soak of ${Math.round((Date.now() - started) / 1000)} s:`, JSON.stringify(counts));
    console.log("error answers:", JSON.stringify([...errorTexts.entries()].sort((a, b) => b[1] - a[1]).slice(0, 8)));
    console.log("gateway resident KiB over seconds:", memory.map(([s, kib]) => `${s}:${kib}`).join(" "));
    if (faults.length) console.log("faults:", faults.slice(0, 5).join("\n"));
    await stopProcess(gateway.process);
    await stopProcess(http);
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
});
