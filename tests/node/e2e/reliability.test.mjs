// What an unlucky user or another local user can do to the gateway and the
// bridge, with real processes: a flood of requests behind a hung call, a
// SIGTERM or a kill -9 while calls hang, bridges killed while their servers
// start, a port held by someone else.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { once } from "node:events";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";

import path from "node:path";

import {
  DEADLINE_MS, childrenOf, commandLine, connectThroughBridge, connectorPath, descendants, endsWithThisProcess, isAlive, parentPid, processName,
  processesNamed, reportedPort, runProgram, scriptedServerCommand, scriptedServerScript, seedDatabase, seededRandom,
  slowServerCommand, sourceDir, startGateway, stopProcess, tempDir, waitFor, killStrays
} from "./harness.mjs";

const tool = (name) => ({ name, inputSchema: { type: "object" } });
const scripted = (tools) => ({
  tools: tools.map(tool), prompts: [], resources: [], resourceTemplates: [],
  capabilities: { tools: { listChanged: true } },
});
// What the address and undefined-behaviour sanitizers print when they find a fault.
const sanitizerReport = /AddressSanitizer|LeakSanitizer|runtime error:/;
const kReadAhead = 32;

describe("a hung call with more requests behind it than the read-ahead holds", () => {
  let dataDir;

  before(() => {
    dataDir = tempDir();
    seedDatabase(dataDir, {
      servers: [{ id: "stuck", transport: "stdio", command: scriptedServerCommand(), discovered: scripted(["hang"]) }],
      clients: [{ id: "flooding", servers: ["stuck"] }],
    });
  });

  after(() => {
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  test("refuses the requests beyond it at once, can still be cancelled, and SIGTERM then ends the gateway cleanly",
    async () => {
      const gateway = await startGateway(dataDir);
      const { client } = await connectThroughBridge(gateway, "flooding");
      try {
        const hung = new AbortController();
        const call = client.callTool({ name: "hang" }, undefined, { signal: hung.signal, timeout: 120000 });
        call.catch(() => {});
        // Sent in order behind the call: the first 32 wait, the rest are refused at once.
        const pings = Array.from({ length: 40 }, () => client.ping({ timeout: 120000 }));
        pings.forEach((p) => p.catch(() => {}));
        const beyond = await Promise.allSettled(pings.slice(kReadAhead));
        for (const outcome of beyond) {
          assert.equal(outcome.status, "rejected");
          assert.equal(outcome.reason.code, -32000);
          assert.match(outcome.reason.message, /Too many requests in flight/);
        }
        // The cancellation comes after 40 messages and is still acted on: the queued ones are answered in order.
        hung.abort("given up");
        await assert.rejects(call);
        await Promise.all(pings.slice(0, kReadAhead));

        // Again, and this time the gateway is stopped while it all waits.
        client.callTool({ name: "hang" }, undefined, { timeout: 120000 }).catch(() => {});
        const more = Array.from({ length: 40 }, () => client.ping({ timeout: 120000 }));
        more.forEach((p) => p.catch(() => {}));
        await Promise.allSettled(more.slice(kReadAhead));
        const exited = once(gateway.process, "exit");
        gateway.process.kill("SIGTERM");
        const [code, signal] = await exited;
        assert.equal(signal, null, gateway.log());
        assert.equal(code, 0, gateway.log());
        assert.doesNotMatch(gateway.log(), sanitizerReport);
      } finally {
        await client.close().catch(() => {});
        await stopProcess(gateway.process);
      }
    });
});

describe("a gateway killed with -9", () => {
  let dataDir;
  const strays = [];
  // Two connections of five servers each; every server outlives the end of its input.
  const ids = Array.from({ length: 10 }, (_, i) => `keeper-${i}`);
  const here = path.join(sourceDir, "tests", "node", "e2e");
  const busyEvents = () => path.join(dataDir, "busy-events.txt");

  before(() => {
    dataDir = tempDir();
    seedDatabase(dataDir, {
      servers: [
        ...ids.map((id) => ({ id, transport: "stdio", command: scriptedServerCommand(),
          env: { SCRIPTED_KEEP_ALIVE: "1" }, discovered: scripted(["hang"]) })),
        // A server behind a shell that waits for it, one behind a wrapper that starts it as its child, and one
        // that a launcher started and left.
        { id: "behind-a-shell", transport: "stdio", command: `python3 '${path.join(here, "busy_server.py")}'; true`,
          env: { BUSY_EVENTS: busyEvents() }, discovered: scripted(["spin"]) },
        { id: "behind-a-wrapper", transport: "stdio",
          command: `node '${path.join(here, "forking_wrapper.mjs")}' node '${scriptedServerScript}'`,
          env: { SCRIPTED_KEEP_ALIVE: "1" }, discovered: scripted(["hang"]) },
        { id: "left-by-a-launcher", transport: "stdio",
          command: `node '${path.join(here, "leaving_launcher.mjs")}' node '${scriptedServerScript}'`,
          env: { SCRIPTED_KEEP_ALIVE: "1" }, discovered: scripted(["hang"]) },
      ],
      clients: [{ id: "first-five", servers: ids.slice(0, 5) }, { id: "last-five", servers: ids.slice(5) },
        { id: "shell-user", servers: ["behind-a-shell"] }, { id: "wrapper-user", servers: ["behind-a-wrapper"] },
        { id: "launcher-user", servers: ["left-by-a-launcher"] }],
    });
  });

  after(() => {
    killStrays(strays);
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  test("leaves none of its ten servers, two of them busy", async () => {
    const gateway = await startGateway(dataDir);
    const bridges = [await connectThroughBridge(gateway, "first-five"), await connectThroughBridge(gateway, "last-five")];
    try {
      // One hung call on each connection: a server of each is busy.
      for (const { client } of bridges) client.callTool({ name: "hang" }, undefined, { timeout: 120000 }).catch(() => {});
      // Each server with its watcher.
      const servers = await waitFor(() => {
        const found = descendants(gateway.process.pid);
        return found.filter((pid) => processName(pid) === "node").length === 10 && found;
      }, DEADLINE_MS, "ten servers");
      strays.push(...servers);

      const exited = once(gateway.process, "exit");
      gateway.process.kill("SIGKILL");
      await exited;
      await waitFor(() => servers.every((pid) => !isAlive(pid)), DEADLINE_MS, "every server to end with the gateway");
    } finally {
      for (const { client } of bridges) await client.close().catch(() => {});
      await stopProcess(gateway.process);
    }
  });

  test("leaves nothing of a busy server's tree, behind a shell or a wrapper or left by a launcher",
    async () => {
      const gateway = await startGateway(dataDir);
      const shell = await connectThroughBridge(gateway, "shell-user");
      const wrapper = await connectThroughBridge(gateway, "wrapper-user");
      const launcher = await connectThroughBridge(gateway, "launcher-user");
      try {
        shell.client.callTool({ name: "spin" }, undefined, { timeout: 120000 }).catch(() => {});
        wrapper.client.callTool({ name: "hang" }, undefined, { timeout: 120000 }).catch(() => {});
        launcher.client.callTool({ name: "hang" }, undefined, { timeout: 120000 }).catch(() => {});
        const spinning = await waitFor(() => fs.existsSync(busyEvents()) && Number(fs.readFileSync(busyEvents(), "utf8")),
          DEADLINE_MS, "the server behind the shell to spin");
        const tree = await waitFor(() => {
          const found = descendants(gateway.process.pid);
          const servers = found.filter((pid) => commandLine(pid).startsWith(`node ${scriptedServerScript}`));
          const wrapped = servers.filter((pid) => /forking_wrapper\.mjs/.test(commandLine(parentPid(pid))));
          const left = servers.filter((pid) => processName(parentPid(pid)) === "qm_watcher");
          return found.includes(spinning) && wrapped.length === 1 && left.length === 1 && { found, left: left[0] };
        }, DEADLINE_MS, "the three trees");
        strays.push(...tree.found);
        // Each server is its parent's child, not the process the gateway started; the one whose launcher has
        // gone is the watcher's (found as such above).
        assert.equal(processName(parentPid(spinning)), "sh");

        const exited = once(gateway.process, "exit");
        gateway.process.kill("SIGKILL");
        await exited;
        await waitFor(() => tree.found.every((pid) => !isAlive(pid)), DEADLINE_MS, "the three trees to end with the gateway");
      } finally {
        for (const { client } of [shell, wrapper, launcher]) await client.close().catch(() => {});
        await stopProcess(gateway.process);
      }
    });
});

describe("twenty bridges killed while they wait for their initialize answer", () => {
  let dataDir;
  const strays = [];
  // In every server's command line, so that one left anywhere is found.
  const tag = `doomed-${randomUUID()}`;
  // Sixteen servers: of every four, two answer at once, one after a while
  // and one never, so every bridge waits, and a connection's servers take
  // the gateway a while to start.
  const delays = [0, 0, 400, null];
  const servers = Array.from({ length: 16 }, (_, i) => ({
    id: `server-${i}`, transport: "stdio", command: slowServerCommand(`${tag}-${i}`, delays[i % delays.length]),
  }));
  const initialize = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize",
    params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "doomed", version: "1.0.0" } } });

  before(() => {
    dataDir = tempDir();
    seedDatabase(dataDir, {
      servers,
      clients: [{ id: "doomed", servers: servers.map((s) => s.id) }, { id: "after", servers: ["server-0"] }],
    });
  });

  after(() => {
    killStrays(strays);
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  test("leave no server once the last is killed, and the gateway serves the next bridge", async (t) => {
    const seed = Number(process.env.QM_TEST_SEED ?? Math.floor(Math.random() * 2 ** 31));
    t.diagnostic(`seed ${seed} (QM_TEST_SEED=${seed} repeats it)`);
    const random = seededRandom(seed);
    const gateway = await startGateway(dataDir);
    try {
      const before = childrenOf(gateway.process.pid).length;
      const bridges = Array.from({ length: 20 }, () => {
        const bridge = endsWithThisProcess(spawn(connectorPath, ["--client-id", "doomed", "--ws-url", gateway.wsUrl],
          { stdio: ["pipe", "ignore", "ignore"] }));
        bridge.stdin.on("error", () => {});  // a write after the kill
        bridge.stdin.write(`${initialize}\n`);
        const exited = once(bridge, "exit");
        const killAt = Math.floor(random() * 1500);
        setTimeout(() => bridge.kill("SIGKILL"), killAt);
        return exited;
      });
      await Promise.all(bridges);

      const left = () => ({ children: childrenOf(gateway.process.pid).length, servers: processesNamed(tag) });
      try {
        await waitFor(() => {
          const now = left();
          return now.children === before && now.servers.length === 0;
        }, DEADLINE_MS, "every server to end with its bridge");
      } catch (error) {
        const now = left();
        strays.push(...now.servers);
        assert.fail(`seed ${seed}: ${now.servers.length} servers and ${now.children} children left ` +
          `(${before} before): ${error.message}`);
      }
      assert.doesNotMatch(gateway.log(), sanitizerReport);

      const { client } = await connectThroughBridge(gateway, "after");
      try {
        assert.deepEqual(await client.ping(), {});
      } finally {
        await client.close();
      }
    } finally {
      await stopProcess(gateway.process);
    }
  });
});

describe("bridges killed while the gateway connects their slow servers", () => {
  let dataDir;
  const strays = [];
  const tag = `unwaited-${randomUUID()}`;
  // Each bridge its own client of six servers that answer initialize only
  // after two minutes: a connect that waited for them would end long after
  // the deadline below.
  const bridges = 10;
  const perBridge = 6;
  const delayMs = 120_000;
  const name = (bridge, server) => `${tag}-${bridge}-${server}`;

  before(() => {
    dataDir = tempDir();
    const servers = [];
    const clients = [];
    for (let b = 0; b < bridges; ++b) {
      const ids = [];
      for (let s = 0; s < perBridge; ++s) {
        ids.push(`slow-${b}-${s}`);
        servers.push({ id: `slow-${b}-${s}`, transport: "stdio", command: slowServerCommand(name(b, s), delayMs) });
      }
      clients.push({ id: `slow-${b}`, servers: ids });
    }
    servers.push({ id: "quick", transport: "stdio", command: slowServerCommand(`${tag}-quick`, 0) });
    clients.push({ id: "after", servers: ["quick"] });
    seedDatabase(dataDir, { servers, clients });
  });

  after(() => {
    killStrays(strays);
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  test("leave nothing of the gateway's tree long before their connects would have ended", async (t) => {
    const seed = Number(process.env.QM_TEST_SEED ?? Math.floor(Math.random() * 2 ** 31));
    t.diagnostic(`seed ${seed} (QM_TEST_SEED=${seed} repeats it)`);
    const random = seededRandom(seed);
    const gateway = await startGateway(dataDir);
    try {
      const before = childrenOf(gateway.process.pid).length;
      const initialize = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize",
        params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "unwaited", version: "1.0.0" } } });
      // Each killed once some of its servers are up (one to all six), while the rest start or wait.
      const killed = Array.from({ length: bridges }, async (_, b) => {
        const bridge = endsWithThisProcess(spawn(connectorPath, ["--client-id", `slow-${b}`, "--ws-url", gateway.wsUrl],
          { stdio: ["pipe", "ignore", "ignore"] }));
        bridge.stdin.on("error", () => {});
        bridge.stdin.write(`${initialize}\n`);
        const exited = once(bridge, "exit");
        const upBeforeKill = 1 + Math.floor(random() * perBridge);
        await waitFor(() => processesNamed(`${tag}-${b}-`).length >= upBeforeKill, DEADLINE_MS,
          `${upBeforeKill} servers of bridge ${b}`);
        bridge.kill("SIGKILL");
        await exited;
      });
      await Promise.all(killed);

      // The deadline is the harness's, far short of the servers' two minutes.
      const left = () => ({ children: childrenOf(gateway.process.pid).length, servers: processesNamed(tag) });
      try {
        await waitFor(() => {
          const now = left();
          return now.children === before && now.servers.length === 0;
        }, DEADLINE_MS, "every server to end with its bridge");
      } catch (error) {
        const now = left();
        strays.push(...now.servers);
        assert.fail(`seed ${seed}: ${now.servers.length} servers and ${now.children} children left ` +
          `(${before} before): ${error.message}`);
      }
      assert.doesNotMatch(gateway.log(), sanitizerReport);

      const { client } = await connectThroughBridge(gateway, "after");
      try {
        assert.deepEqual(await client.ping(), {});
      } finally {
        await client.close();
      }
    } finally {
      await stopProcess(gateway.process);
    }
  });
});

describe("a port held by another user", () => {
  const canSwitchUser = process.getuid?.() === 0 && spawnSync("setpriv", ["--version"]).status === 0;
  let squatter;

  after(async () => {
    if (squatter) await stopProcess(squatter);
  });

  test("gets not one byte from the bridge, which says who holds it", { skip: !canSwitchUser && "needs root and setpriv" },
    async () => {
      // Counts what each connection sends it, and says so when the connection ends.
      const listener = `
        const net = require("node:net");
        const server = net.createServer((socket) => {
          let received = 0;
          socket.on("data", (data) => (received += data.length));
          socket.on("close", () => console.log("received " + received));
        });
        server.listen(0, "127.0.0.1", () => console.log("listening on " + server.address().port));`;
      squatter = endsWithThisProcess(spawn("setpriv",
        ["--reuid", "65534", "--regid", "65534", "--clear-groups", process.execPath, "-e", listener],
        { stdio: ["ignore", "pipe", "inherit"] }));
      const port = await reportedPort(squatter, "the other user's listener");
      let heard = "";
      squatter.stdout.on("data", (d) => (heard += d));

      const run = await runProgram(connectorPath, ["--client-id", "victim", "--ws-url", `ws://127.0.0.1:${port}/ws`],
        { input: '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"secret"}}\n' });
      assert.equal(run.status, 1, run.stderr);
      assert.equal(run.stderr, 'Error: "the gateway\'s port is held by another user (uid 65534)"\n');
      assert.equal(run.stdout, "");
      await waitFor(() => /received \d+/.exec(heard), DEADLINE_MS, "the listener to see the connection end");
      assert.match(heard, /^received 0$/m);
    });
});
