// A stdio server that reads its input slowly or not at all, sent a call larger
// than a pipe holds through the bridge and the gateway: however the call
// ends (the client cancels it, the session ends, the gateway gets SIGTERM),
// nothing waits for the write. The cancel leaves the session serving: the
// next ping and the next call are answered. The session's end, and the
// gateway's stop, end the server's tree within the stop's grace, the write
// cut short (the server never gets the whole call), and the stop is not hard.
// A server that reads slowly gets a 40 MiB call whole and answers it. One that
// closes its input in the middle of a call (and runs on) is gone for the
// session: the call and the next are answered with the reason, its tree ends
// while the session goes on, the log names it, and the session's other server
// still answers.
import assert from "node:assert/strict";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";
import { after, describe, test } from "node:test";

import {
  DEADLINE_MS, childrenOf, commandLine, connectThroughBridge, descendants, isAlive, killStrays, scriptedServerCommand,
  seedDatabase, sleep, sourceDir, startGateway, stopProcess, tempDir, waitFor,
} from "./harness.mjs";

const kMiB = 1024 * 1024;
// The scripted server that reads as told (FAKE_READ_*) and records what it read (FAKE_RECORD).
const fakeServer = `node '${path.join(sourceDir, "tests", "mcp", "fake_server.mjs")}' stdio`;
// What the address and undefined-behaviour sanitizers print when they find a fault.
const sanitizerReport = /AddressSanitizer|LeakSanitizer|runtime error:/;
const scripted = (tools) => ({
  tools: tools.map((name) => ({ name, inputSchema: { type: "object" } })), prompts: [], resources: [],
  resourceTemplates: [], capabilities: { tools: {} },
});

// How each server reads. `mark`: the call is ended once the server has read
// its first MiB (FAKE_READ_MARK), else a moment after it was sent. `gone`: the
// server takes no more input, for the reason given, and the call fails by itself.
const servers = [
  { what: "reads nothing", env: { FAKE_READ_LIMIT: "1" }, bytes: 4 * kMiB, mark: false },
  { what: "stops reading in the middle of the call",
    env: { FAKE_READ_LIMIT: String(kMiB), FAKE_READ_MARK: String(kMiB) }, bytes: 8 * kMiB, mark: true },
  { what: "reads slowly", env: { FAKE_READ_PAUSE_MS: "10", FAKE_READ_MARK: String(kMiB) }, bytes: 40 * kMiB,
    mark: true, reads: true },
  { what: "closes its input in the middle of the call", env: { FAKE_CLOSE_INPUT: String(kMiB) }, bytes: 4 * kMiB,
    gone: "the child process closed its input" },
];

const endings = [
  { how: "the client cancels the call", sessionLives: true,
    end: async ({ controller, call }) => {
      controller.abort("given up");
      await assert.rejects(call);
    } },
  { how: "the session ends", end: async ({ session }) => session.client.close() },
  { how: "SIGTERM of the gateway", end: async ({ gateway }) => {
    const exited = once(gateway.process, "exit");
    gateway.process.kill("SIGTERM");
    const [code, signal] = await exited;
    assert.equal(signal, null, gateway.log());
    assert.equal(code, 0, gateway.log());
    assert.match(gateway.log(), /Stopped within the grace/);
  } },
];

describe("a server that reads its input slowly or not at all", () => {
  const dirs = [];
  const strays = [];

  after(() => {
    killStrays(strays);
    for (const dir of dirs) fs.rmSync(dir, { recursive: true, force: true });
  });

  // Seeds a client with the server and a second one, and connects a bridge:
  // { gateway, session, record(), tree, own }; record() is what the server read, one JSON line a message;
  // `own` is the part of `tree` that is the server's (its watchers and what runs below them).
  async function start(server) {
    const dataDir = tempDir();
    dirs.push(dataDir);
    const recordFile = path.join(dataDir, "record.jsonl");
    seedDatabase(dataDir, {
      servers: [
        { id: "input", transport: "stdio", command: fakeServer, env: { ...server.env, FAKE_RECORD: recordFile },
          discovered: scripted(["echo"]) },
        { id: "other", transport: "stdio", command: scriptedServerCommand(), env: { SCRIPTED_NAME: "other" },
          discovered: scripted(["whoami"]) },
      ],
      clients: [{ id: "sender", servers: ["input", "other"] }],
    });
    const gateway = await startGateway(dataDir);
    const session = await connectThroughBridge(gateway, "sender");
    // The first message makes the session's proxy, which starts both servers and their watchers.
    assert.deepEqual(await session.client.ping(), {});
    const tree = await waitFor(() => {
      const now = descendants(gateway.process.pid);
      return now.length >= 6 && now;
    }, DEADLINE_MS, "both servers and their watchers");
    strays.push(...tree);
    const own = childrenOf(gateway.process.pid).map((watcher) => [watcher, ...descendants(watcher)])
      .find((pids) => pids.some((pid) => commandLine(pid).includes("fake_server.mjs")));
    const record = () => (fs.existsSync(recordFile) ? fs.readFileSync(recordFile, "utf8") : "");
    return { gateway, session, record, tree, own };
  }

  // A call of echo carrying `bytes` of padding; the server answers "hi".
  const echo = (client, bytes, options) =>
    client.callTool({ name: "echo", arguments: { message: "hi", padding: "x".repeat(bytes) } }, undefined,
      { timeout: 10 * DEADLINE_MS, ...options });
  const readWhole = (record) => record.includes('"method":"tools/call"');

  for (const server of servers.filter((s) => !s.gone)) {
    for (const ending of endings) {
      test(`${server.what}: nothing waits for the write when ${ending.how}`, async () => {
        const { gateway, session, record, tree } = await start(server);
        try {
          const controller = new AbortController();
          const call = echo(session.client, server.bytes, { signal: controller.signal });
          call.catch(() => {});
          if (server.mark) {
            await waitFor(() => record().includes('{"read":'), DEADLINE_MS, "the server to read the call's first MiB");
          } else {
            await sleep(300);  // the call is in the pipe, which is full
          }
          await ending.end({ gateway, session, controller, call });

          if (ending.sessionLives) {
            assert.deepEqual(await session.client.ping(), {});
            const other = await session.client.callTool({ name: "whoami" });
            assert.equal(other.content[0].text, "other");
            if (server.reads) {
              // The rest of the call is read, then the cancellation, then the next call, which is answered.
              const next = await echo(session.client, 3);
              assert.equal(next.content[0].text, "hi");
              const read = record();
              assert.ok(readWhole(read));
              assert.ok(read.indexOf("notifications/cancelled") > read.indexOf('"method":"tools/call"'));
            }
            await session.client.close();
          }
          await waitFor(() => tree.every((pid) => !isAlive(pid)), DEADLINE_MS,
            `the servers' trees to end after ${ending.how}`);
          if (!ending.sessionLives) assert.ok(!readWhole(record()), "the write was waited out instead of cut short");
          assert.doesNotMatch(gateway.log(), /Stopping hard/);
          assert.doesNotMatch(gateway.log(), sanitizerReport);
        } finally {
          await session.client.close().catch(() => {});
          await stopProcess(gateway.process);
        }
      });
    }
  }

  for (const server of servers.filter((s) => s.gone)) {
    test(`${server.what}: it is stopped, and its calls are answered with the reason`, async () => {
      const { gateway, session, tree, own } = await start(server);
      try {
        const reason = new RegExp(`MCP error -32603: the server does not read its input: ${server.gone}`);
        await assert.rejects(echo(session.client, server.bytes), reason);
        await assert.rejects(echo(session.client, 3), reason);
        // Stopped with the session still open: its tree ends, the other server's stays and answers.
        await waitFor(() => own.every((pid) => !isAlive(pid)), DEADLINE_MS, "the server's tree to end");
        const other = await session.client.callTool({ name: "whoami" });
        assert.equal(other.content[0].text, "other");
        assert.ok(tree.filter((pid) => !own.includes(pid)).every(isAlive), "the other server's tree ended too");
        assert.deepEqual(await session.client.ping(), {});
        assert.match(gateway.log(), new RegExp(`Stopping server input, which does not read its input: ${server.gone}`));
        await session.client.close();
        await waitFor(() => tree.every((pid) => !isAlive(pid)), DEADLINE_MS, "the other server's tree to end");
        assert.doesNotMatch(gateway.log(), sanitizerReport);
      } finally {
        await session.client.close().catch(() => {});
        await stopProcess(gateway.process);
      }
    });
  }

  test("reads slowly: a 40 MiB call is answered whole", async () => {
    const slow = servers.find((server) => server.reads);
    const { gateway, session } = await start(slow);
    try {
      const answer = await echo(session.client, slow.bytes);
      assert.equal(answer.content[0].text, "hi");
      assert.deepEqual(await session.client.ping(), {});
    } finally {
      await session.client.close().catch(() => {});
      await stopProcess(gateway.process);
    }
  });
});
