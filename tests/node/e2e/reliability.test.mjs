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
  DEADLINE_MS, childrenOf, commandLine, connectThroughBridge, connectorPath, descendants, endsWithThisProcess, isAlive,
  parentPid, processName, processesNamed, reportedPort, runProgram, scriptedServerCommand, scriptedServerScript,
  seedDatabase, seededRandom, slowServerCommand, sourceDir, startGateway, stopProcess, tempDir, waitFor, killStrays
} from "./harness.mjs";

const tool = (name) => ({ name, inputSchema: { type: "object" } });
const scripted = (tools) => ({
  tools: tools.map(tool), prompts: [], resources: [], resourceTemplates: [],
  capabilities: { tools: { listChanged: true } },
});
// What the address and undefined-behaviour sanitizers print when they find a fault.
const sanitizerReport = /AddressSanitizer|LeakSanitizer|runtime error:/;
const kReadAhead = 32;

// Once bridges have gone: waits for the gateway's children to be `before`
// again and for no process whose command line holds `tag` (what is left goes
// to `strays`, the failure names the seed), then checks that the gateway
// serves a bridge of the client `next`.
async function expectNothingLeft(gateway, { before, tag, seed, strays, next }) {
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
  const { client } = await connectThroughBridge(gateway, next);
  try {
    assert.deepEqual(await client.ping(), {});
  } finally {
    await client.close();
  }
}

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

describe("bridges killed while the gateway connects their servers", () => {
  let dataDir;
  const strays = [];
  // In every server's command line, so that one left anywhere is found.
  const tag = `doomed-${randomUUID()}`;
  // Sixteen servers of one client: of every four, two answer at once, one
  // after a while and one never, so every bridge waits, and a connection's
  // servers take the gateway a while to start.
  const delays = [0, 0, 400, null];
  const doomed = Array.from({ length: 16 }, (_, i) => ({
    id: `server-${i}`, transport: "stdio", command: slowServerCommand(`${tag}-${i}`, delays[i % delays.length]),
  }));
  // Ten clients of six servers each that answer initialize only after two
  // minutes: a connect that waited for them would end long after the deadline.
  const slowClients = 10;
  const perSlowClient = 6;
  const slowName = (client, server) => `${tag}-slow-${client}-${server}`;
  const slow = Array.from({ length: slowClients * perSlowClient }, (_, i) => ({
    id: `slow-${i}`, transport: "stdio",
    command: slowServerCommand(slowName(Math.floor(i / perSlowClient), i % perSlowClient), 120_000),
  }));

  before(() => {
    dataDir = tempDir();
    seedDatabase(dataDir, {
      servers: [...doomed, ...slow],
      clients: [
        { id: "doomed", servers: doomed.map((s) => s.id) }, { id: "after", servers: ["server-0"] },
        ...Array.from({ length: slowClients }, (_, c) => ({
          id: `slow-${c}`, servers: slow.slice(c * perSlowClient, (c + 1) * perSlowClient).map((s) => s.id) })),
      ],
    });
  });

  after(() => {
    killStrays(strays);
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  // A bridge of `clientId` that has sent its initialize; its exit.
  const initialize = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize",
    params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "doomed", version: "1.0.0" } } });
  function startBridge(gateway, clientId) {
    const bridge = endsWithThisProcess(spawn(connectorPath, ["--client-id", clientId, "--ws-url", gateway.wsUrl],
      { stdio: ["pipe", "ignore", "ignore"] }));
    bridge.stdin.on("error", () => {});  // a write after the kill
    bridge.stdin.write(`${initialize}\n`);
    return { bridge, exited: once(bridge, "exit") };
  }

  // Runs `kill(gateway, random)` with the test's seed, then expects nothing left of it.
  async function killedBridges(t, kill) {
    const seed = Number(process.env.QM_TEST_SEED ?? Math.floor(Math.random() * 2 ** 31));
    t.diagnostic(`seed ${seed} (QM_TEST_SEED=${seed} repeats it)`);
    const gateway = await startGateway(dataDir);
    try {
      const before = childrenOf(gateway.process.pid).length;
      await kill(gateway, seededRandom(seed));
      await expectNothingLeft(gateway, { before, tag, seed, strays, next: "after" });
    } finally {
      await stopProcess(gateway.process);
    }
  }

  test("twenty waiting for their initialize answer leave no server, and the gateway serves the next bridge",
    (t) => killedBridges(t, async (gateway, random) => {
      await Promise.all(Array.from({ length: 20 }, () => {
        const { bridge, exited } = startBridge(gateway, "doomed");
        setTimeout(() => bridge.kill("SIGKILL"), Math.floor(random() * 1500));
        return exited;
      }));
    }));

  // Each bridge is killed once some of its servers run (one to all six), while the rest start or wait; the
  // harness's deadline is far short of the servers' two minutes.
  test("ten whose servers answer late leave nothing long before their connects would have ended",
    (t) => killedBridges(t, async (gateway, random) => {
      const servers = (c) => processesNamed(`${tag}-slow-${c}-`).filter((pid) => processName(pid) === "slow_server");
      await Promise.all(Array.from({ length: slowClients }, async (_, c) => {
        const { bridge, exited } = startBridge(gateway, `slow-${c}`);
        const upBeforeKill = 1 + Math.floor(random() * perSlowClient);
        await waitFor(() => servers(c).length >= upBeforeKill, DEADLINE_MS, `${upBeforeKill} servers of bridge ${c}`);
        bridge.kill("SIGKILL");
        await exited;
      }));
    }));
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
