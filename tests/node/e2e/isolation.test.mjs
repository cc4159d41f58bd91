// Isolation and lifecycle of the gateway with real processes: what a stdio
// server inherits, a restart while an old server lives on, WebSocket sessions
// for the gateway's own user only, a server that never answers, and the
// servers of a connection connected at once.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  DEADLINE_MS, O_CLOEXEC, connectThroughBridge, connectorPath, descendants, isAlive, listenForMuteServer,
  openDescriptors, runProgram, scriptedServerCommand, seedDatabase, startGateway, stopProcess, tempDir, waitFor,
  killStrays
} from "./harness.mjs";

const tool = (name) => ({ name, inputSchema: { type: "object" } });
const scripted = (tools) => ({
  tools: tools.map(tool), prompts: [], resources: [], resourceTemplates: [],
  capabilities: { tools: { listChanged: true } },
});
const text = (result) => result.content.map((c) => c.text).join("");

describe("a gateway with stdio servers", () => {
  let dataDir;
  let gateway;
  const eventsFile = () => path.join(dataDir, "server-events.txt");

  before(async () => {
    dataDir = tempDir();
    seedDatabase(dataDir, {
      servers: [{ id: "stuck", transport: "stdio", command: scriptedServerCommand(),
        env: { SCRIPTED_EVENTS: path.join(dataDir, "server-events.txt") }, discovered: scripted(["pid", "hang"]) }],
      clients: [{ id: "waiting", servers: ["stuck"] }],
    });
    gateway = await startGateway(dataDir);
  });

  after(async () => {
    if (gateway) await stopProcess(gateway.process);
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  test("every descriptor of the gateway closes on exec", async () => {
    const { client } = await connectThroughBridge(gateway, "waiting");
    try {
      assert.match(text(await client.callTool({ name: "pid" })), /^\d+$/);
      // The listener, the bridge's connection, the database, the server's pipes, the runtime's own;
      // descriptors that this test's own process passed on to the gateway are not the gateway's.
      const inherits = (fds) => fds.filter(({ fd, flags }) => fd > 2 && flags !== "" && !(parseInt(flags, 8) & O_CLOEXEC));
      const passedOn = new Set(inherits(openDescriptors(process.pid)).map(({ fd }) => fd));
      const leaking = inherits(openDescriptors(gateway.process.pid)).filter(({ fd }) => !passedOn.has(fd));
      assert.deepEqual(leaking, []);
    } finally {
      await client.close();
    }
  });

  test("a call the client gave up on is cancelled upstream, later messages are answered, and closing ends the server", async () => {
    const { client } = await connectThroughBridge(gateway, "waiting");
    try {
      await assert.rejects(client.callTool({ name: "hang" }, undefined, { timeout: 1000 }), /timed out/i);
      // The SDK sent "notifications/cancelled": the gateway abandons the call and tells the server.
      await waitFor(() => fs.existsSync(eventsFile()) && fs.readFileSync(eventsFile(), "utf8").includes("cancelled"),
        DEADLINE_MS, "the server to see the cancellation");
      // Answered, not held behind the abandoned call (which never ends).
      await client.ping({ timeout: DEADLINE_MS });
      // A second hung call in flight when the client goes.
      client.callTool({ name: "hang" }, undefined, { timeout: 60000 }).catch(() => {});
      await new Promise((resolve) => setTimeout(resolve, 200));
    } finally {
      await client.close();
    }
    await waitFor(() => descendants(gateway.process.pid).length === 0, DEADLINE_MS, "the connection's server to end");
  });
});

describe("a gateway stopped during a call", () => {
  let dataDir;
  const strays = [];

  before(() => {
    dataDir = tempDir();
    seedDatabase(dataDir, {
      servers: [{ id: "lasting", transport: "stdio", command: scriptedServerCommand(),
        env: { SCRIPTED_KEEP_ALIVE: "1" }, discovered: scripted(["pid", "hang"]) }],
      clients: [{ id: "lasting-client", servers: ["lasting"] }],
    });
  });

  after(() => {
    killStrays(strays);
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  test("is started again on the same port at once, its old server gone with it, and the bridge notices", async () => {
    const first = await startGateway(dataDir);
    const { client, pid: bridge } = await connectThroughBridge(first, "lasting-client");
    const serverPid = Number(text(await client.callTool({ name: "pid" })));
    strays.push(serverPid);
    client.callTool({ name: "hang" }, undefined, { timeout: 60000 }).catch(() => {});
    await new Promise((resolve) => setTimeout(resolve, 200));

    first.process.kill("SIGKILL");
    await new Promise((resolve) => first.process.once("exit", resolve));
    // A server that would outlive its input goes with the gateway all the same.
    await waitFor(() => !isAlive(serverPid), DEADLINE_MS, "the stuck server to end with the gateway");
    // Nothing else holds the bridge's connection, so the bridge sees the end.
    await waitFor(() => !isAlive(bridge), DEADLINE_MS, "the bridge to end");

    const second = await startGateway(dataDir, { port: first.port });
    try {
      const health = await fetch(`http://127.0.0.1:${second.port}/health`);
      assert.equal(health.status, 200);
    } finally {
      await stopProcess(second.process);
      await client.close().catch(() => {});
    }
  });
});

describe("WebSocket sessions", () => {
  let dataDir;
  let gateway;
  const canSwitchUser = process.getuid?.() === 0 && spawnSync("setpriv", ["--version"]).status === 0;

  before(async () => {
    dataDir = tempDir();
    seedDatabase(dataDir, { servers: [], clients: [] });
    gateway = await startGateway(dataDir);
  });

  after(async () => {
    if (gateway) await stopProcess(gateway.process);
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  test("are refused to another user of this computer and served to the gateway's own", { skip: !canSwitchUser && "needs root and setpriv" }, async () => {
    const asOther = ["--reuid", "65534", "--regid", "65534", "--clear-groups"];
    // Another user's upgrade request, written by hand: the gateway answers 403.
    const upgrade = `
      const socket = require("node:net").connect(${gateway.port}, "127.0.0.1", () => socket.write(
        "GET /ws HTTP/1.1\\r\\nHost: 127.0.0.1:${gateway.port}\\r\\nConnection: Upgrade\\r\\nUpgrade: websocket\\r\\n" +
        "Sec-WebSocket-Version: 13\\r\\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n\\r\\n"));
      let answer = "";
      socket.on("data", (d) => (answer += d));
      socket.on("close", () => console.log(answer.split("\\r\\n")[0]));`;
    const raw = await runProgram("setpriv", [...asOther, process.execPath, "-e", upgrade]);
    assert.match(raw.stdout, /^HTTP\/1\.1 403 /, raw.stderr);
    assert.match(gateway.log(), /Refused a WebSocket connection: the peer's socket belongs to user 65534/);
    // Another user's bridge sees whose port it reached and sends nothing.
    const other = await runProgram("setpriv", [...asOther, connectorPath, "--client-id", "intruder",
      "--ws-url", gateway.wsUrl], { input: "" });
    assert.equal(other.status, 1, other.stderr);
    assert.equal(other.stderr, `Error: "the gateway's port is held by another user (uid ${process.getuid()})"\n`);

    const { client } = await connectThroughBridge(gateway, "owner");
    try {
      await client.ping();
    } finally {
      await client.close();
    }
  });
});

describe("a connection's servers", () => {
  let dataDir;
  let gateway;
  let mute;
  // In the database's order (by id), the mute one in the middle.
  const ids = ["s1-one", "s2-two", "s3-three", "s4-mute", "s5-five", "s6-six"];

  before(async () => {
    dataDir = tempDir();
    // Starts, reads nothing and never answers initialize; once up, it reports the descriptors it holds.
    mute = await listenForMuteServer(dataDir);
    seedDatabase(dataDir, {
      servers: ids.map((id) => (id === "s4-mute"
        ? { id, transport: "stdio", command: mute.command, env: mute.env, discovered: scripted(["whoami", `only-${id}`]) }
        : { id, transport: "stdio", command: scriptedServerCommand(), env: { SCRIPTED_NAME: id },
          discovered: scripted(["whoami", `only-${id}`]) })),
      clients: [{ id: "six-servers", servers: ids }],
    });
    gateway = await startGateway(dataDir);
  });

  after(async () => {
    if (gateway) await stopProcess(gateway.process);
    if (mute) await mute.close();
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  test("connect at once, each with only its standard descriptors: the others' tools are there, named as one by one", async () => {
    const connecting = connectThroughBridge(gateway, "six-servers");
    // While the first message waits for the mute server, it holds only what it was given.
    const report = await mute.report;
    assert.ok(descendants(gateway.process.pid).includes(report.pid), "the mute server is the gateway's child");
    assert.deepEqual(report.fds, [0, 1, 2]);

    const { client } = await connecting;
    try {
      const { tools } = await client.listTools();
      // The first server keeps a shared name; the later ones get it prefixed by their id.
      const expected = ["whoami", ...ids.slice(1).map((id) => `${id}.whoami`), ...ids.map((id) => `only-${id}`)];
      assert.deepEqual(tools.map((t) => t.name), [...expected].sort());
      assert.equal(text(await client.callTool({ name: "whoami" })), "s1-one");
      assert.equal(text(await client.callTool({ name: "s5-five.whoami" })), "s5-five");
      assert.equal(text(await client.callTool({ name: "s6-six.whoami" })), "s6-six");
      await assert.rejects(client.callTool({ name: "s4-mute.whoami" }), /Server not found/);
      assert.match(gateway.log(), /Failed to connect server s4-mute: /);
    } finally {
      await client.close();
    }
  });
});
