// The bridge as a client application runs it: command line, exit statuses,
// and the end of its standard input or output.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";

import {
  DEADLINE_MS, connectorPath, discoverStdio, endsWithThisProcess, everythingStdioCommand, freePort, runProgram,
  seedDatabase, startGateway, stopProcess, tempDir,
} from "./harness.mjs";

const INITIALIZE = JSON.stringify({
  jsonrpc: "2.0", id: 1, method: "initialize",
  params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "cli-test", version: "1" } },
}) + "\n";

describe("qm_connector command line", () => {
  test("help and version go to standard output with status 0", async () => {
    for (const flag of ["-h", "--help"]) {
      const run = await runProgram(connectorPath, [flag]);
      assert.equal(run.status, 0, flag);
      assert.match(run.stdout, /Command-line arguments for the connector/);
      assert.match(run.stdout, /--client-id/);
      assert.match(run.stdout, /--ws-url/);
      assert.match(run.stdout, /default_client_id/);
      assert.match(run.stdout, /ws:\/\/127\.0\.0\.1:11111\/ws/);
    }
    for (const flag of ["-V", "--version"]) {
      const run = await runProgram(connectorPath, [flag]);
      assert.equal(run.status, 0, flag);
      assert.equal(run.stdout, "qm_connector 0.1.0\n");
    }
  });

  test("usage errors give status 2 and nothing on standard output", async () => {
    const cases = [
      ["--unknown"],
      ["-c", "abc"],
      ["positional"],
      ["--client-id"],
      ["--client-id", "a", "--client-id", "b"],
      ["--ws-url=ws://127.0.0.1:1/ws", "--ws-url", "ws://127.0.0.1:2/ws"],
    ];
    for (const args of cases) {
      const run = await runProgram(connectorPath, args);
      assert.equal(run.status, 2, args.join(" "));
      assert.equal(run.stdout, "", args.join(" "));
      assert.notEqual(run.stderr, "", args.join(" "));
    }
  });

  test("a gateway that cannot be reached is an error, status 1", async () => {
    const port = await freePort();
    for (const url of [`ws://127.0.0.1:${port}/ws`, `wss://127.0.0.1:${port}/ws`, "not a url"]) {
      const run = await runProgram(connectorPath, ["--ws-url", url], { input: "" });
      assert.equal(run.status, 1, url);
      assert.equal(run.stdout, "", url);
      assert.match(run.stderr, /^Error: ".*"\n$/s, url);
    }
  });
});

describe("qm_connector against the gateway", () => {
  let dataDir;
  let gateway;

  before(async () => {
    dataDir = tempDir();
    seedDatabase(dataDir, {});
    gateway = await startGateway(dataDir);
  });

  after(async () => {
    if (gateway) await stopProcess(gateway.process);
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  test("the end of standard input ends the bridge after the replies due, status 0", async () => {
    const run = await runProgram(connectorPath, ["--client-id", "cli", "--ws-url", gateway.wsUrl],
      { input: INITIALIZE });
    assert.equal(run.status, 0, run.stderr);
    const reply = JSON.parse(run.stdout);
    assert.equal(reply.id, 1);
    assert.equal(reply.result.serverInfo.name, "quillmesh");
    assert.equal(run.stdout.split("\n").length, 2);
  });

  test("a line that is not JSON, or not UTF-8, is dropped and the next one still goes", async () => {
    const input = Buffer.concat([
      Buffer.from("not json\n"),
      Buffer.from([0x7b, 0xff, 0xfe, 0x7d, 0x0a]),
      Buffer.from(INITIALIZE),
    ]);
    const run = await runProgram(connectorPath, ["--client-id", "cli", "--ws-url", gateway.wsUrl], { input });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(JSON.parse(run.stdout).id, 1);
  });

  test("a line over 64 MiB is refused alone and the next one is answered", async () => {
    const input = Buffer.concat([Buffer.alloc(100 * 1024 * 1024, "x"), Buffer.from("\n"), Buffer.from(INITIALIZE)]);
    const run = await runProgram(connectorPath, ["--client-id", "cli", "--ws-url", gateway.wsUrl], { input });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout.split("\n").length, 2);
    assert.equal(JSON.parse(run.stdout).id, 1);
  });

  test("a closed standard output ends the bridge with status 1", async () => {
    const run = await runProgram("/bin/sh",
      ["-c", `exec '${connectorPath}' --ws-url '${gateway.wsUrl}' >&-`], { input: INITIALIZE });
    assert.equal(run.status, 1, run.stderr);
    // The reply is refused as by a client that has gone; it never lands in
    // a descriptor the bridge opened itself under the free number.
    assert.match(run.stderr, /^Error: ".*Broken pipe.*"\n$/s);
  });

  test("a closed standard input is an input that has ended, status 0", async () => {
    const run = await runProgram("/bin/sh",
      ["-c", `exec '${connectorPath}' --ws-url '${gateway.wsUrl}' <&-`], { input: "" });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout, "");
  });
});

describe("qm_connector with a call in flight", () => {
  let dataDir;
  let gateway;

  before(async () => {
    dataDir = tempDir();
    seedDatabase(dataDir, {
      servers: [{ id: "everything", transport: "stdio", command: everythingStdioCommand(), discovered: await discoverStdio() }],
      clients: [{ id: "slow", servers: ["everything"] }],
    });
    gateway = await startGateway(dataDir);
  });

  after(async () => {
    if (gateway) await stopProcess(gateway.process);
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  test("the end of standard input ends the bridge at its 5 s for replies due, not at the end of the unanswered call", async () => {
    const call = JSON.stringify({
      jsonrpc: "2.0", id: 2, method: "tools/call",
      params: { name: "trigger-long-running-operation", arguments: { duration: 60, steps: 1 } },
    }) + "\n";
    const initialized = JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n";
    const bridge = endsWithThisProcess(spawn(connectorPath, ["--client-id", "slow", "--ws-url", gateway.wsUrl],
      { stdio: ["pipe", "pipe", "pipe"] }));
    let stdout = "";
    let stderr = "";
    bridge.stderr.on("data", (d) => (stderr += d));
    const exited = once(bridge, "close");  // its output read to the end
    // The initialize reply first: it waits for the server's start, which a
    // loaded machine can make longer than the bridge's 5 s for replies due.
    bridge.stdin.write(INITIALIZE);
    await new Promise((resolve) => {
      bridge.stdout.on("data", (d) => {
        stdout += d;
        if (stdout.includes("\n")) resolve();
      });
    });
    bridge.stdin.end(initialized + call);
    const ended = performance.now();
    const [status] = await exited;
    const took = performance.now() - ended;
    assert.equal(status, 0, stderr);
    // The call would last a minute; the bridge's own 5 s end it, however late
    // a busy machine lets it run after them.
    assert.ok(took < 5000 + DEADLINE_MS, `the bridge took ${took.toFixed(0)} ms after the end of its input`);
    // The server's notifications aside, only the initialize reply came.
    const messages = stdout.trim().split("\n").map((line) => JSON.parse(line));
    assert.deepEqual(messages.filter((m) => "id" in m).map((reply) => reply.id), [1]);
  });
});
