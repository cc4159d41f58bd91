// SIGTERM of the gateway while a client is in the middle of sending: the
// gateway ends every connection within its shutdown's grace, says so, and
// exits 0 (in the sanitizers' build: with no leak or fault reported). And a
// stop held up past its grace, which says it stopped hard.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  DEADLINE_MS, connectThroughBridge, connectorPath, descendants, endsWithThisProcess, isAlive, killStrays, processName,
  processesNamed, seedDatabase, sleep, slowServerCommand, startGateway, stopProcess, tempDir, waitFor,
} from "./harness.mjs";

// What the address and undefined-behaviour sanitizers print when they find a fault.
const sanitizerReport = /AddressSanitizer|LeakSanitizer|runtime error:/;
// The gateway host's shutdown grace.
const kGraceMs = 3000;

// SIGTERM, then the gateway exits 0 within its grace, saying so, with no sanitizer report.
async function expectStopWithinGrace(gateway, t) {
  const started = Date.now();
  gateway.process.kill("SIGTERM");
  await waitFor(() => gateway.process.exitCode !== null || gateway.process.signalCode !== null,
    kGraceMs + DEADLINE_MS, "the gateway to exit");
  const log = gateway.log();
  assert.equal(gateway.process.signalCode, null, log);
  assert.equal(gateway.process.exitCode, 0, log);
  assert.match(log, /Stopped within the grace/, `stopped after ${Date.now() - started} ms: ${log}`);
  assert.doesNotMatch(log, sanitizerReport);
  t.diagnostic(`stopped in ${Date.now() - started} ms`);
}

// One WebSocket frame from a client (masked), FIN set unless `more`.
function frame(opcode, payload, { more = false } = {}) {
  const body = Buffer.from(payload);
  if (body.length >= 126) throw new Error("short frames only");
  const mask = Buffer.from([0x12, 0x34, 0x56, 0x78]);
  const masked = Buffer.from(body.map((byte, i) => byte ^ mask[i % 4]));
  return Buffer.concat([Buffer.from([(more ? 0 : 0x80) | opcode, 0x80 | body.length]), mask, masked]);
}

const handshake = (port) =>
  `GET /ws?client_id=trickler HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: Upgrade\r\n` +
  "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
const ping = '{"jsonrpc":"2.0","id":1,"method":"ping"}';

// A client that sends `opening`, waits for `answer` when given, sends `first`
// (a frame), then its steps in turn, again and again, until the gateway ends
// the connection: one every millisecond, or with `flood` as fast as the socket
// takes them. { ready, closed, sent() }
function sendingClient(port, { opening, answer, first, steps, flood = false }) {
  const socket = net.connect(port, "127.0.0.1");
  socket.setNoDelay(true);
  let sent = 0;
  let next = 0;
  let started = false;
  let received = "";
  let timer;
  const closed = new Promise((resolve) => {
    socket.on("close", () => {
      clearInterval(timer);
      resolve();
    });
  });
  socket.on("error", () => {});
  const step = () => {
    const written = socket.write(steps[next]);
    next = (next + 1) % steps.length;
    ++sent;
    return written;
  };
  const pour = () => {
    while (!socket.destroyed && step()) {
      // until the socket holds all it takes
    }
    if (!socket.destroyed) socket.once("drain", pour);
  };
  const start = () => {
    started = true;
    if (first) socket.write(first);
    if (flood) {
      pour();
    } else {
      timer = setInterval(() => {
        if (!socket.destroyed) step();
      }, 1);
    }
  };
  socket.on("connect", () => {
    socket.write(opening);
    if (!answer) start();
  });
  socket.on("data", (data) => {
    if (!answer || started) return;
    received += data.toString("latin1");
    if (received.includes(answer)) start();
  });
  const ready = waitFor(() => {
    if (socket.destroyed) throw new Error(`the connection ended before the client sent anything: ${received}`);
    return sent >= 10;
  }, DEADLINE_MS, "the client to send");
  return { ready, closed, sent: () => sent };
}

describe("SIGTERM of the gateway while a client sends", () => {
  let dataDir;

  before(() => {
    dataDir = tempDir();
    seedDatabase(dataDir, {});
  });

  after(() => {
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  const oneByteFragments = Buffer.concat(Array.from({ length: 100 }, () => frame(0, " ", { more: true })));
  const pingBytes = [...frame(1, ping)].map((byte) => Buffer.from([byte]));
  // Several flooding clients, as a stop that comes between two reads ends
  // none of them.
  const cases = [
    { what: "one-byte fragments of a message that never ends", copies: 3,
      client: (port) => ({ opening: handshake(port), answer: "\r\n\r\n", first: frame(1, "[", { more: true }),
        steps: [oneByteFragments], flood: true }) },
    { what: "a frame one byte at a time",
      client: (port) => ({ opening: handshake(port), answer: "\r\n\r\n", steps: pingBytes }) },
    { what: "a request half sent",
      client: () => ({ opening: "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: ", steps: ["x"] }) },
    { what: "an upgrade half sent",
      client: (port) => ({ opening: handshake(port).slice(0, -2) + "X-Filler: ", steps: ["x"] }) },
  ];

  for (const { what, client, copies = 1 } of cases) {
    test(`${what}: every connection ends within the grace and the gateway exits 0`, async (t) => {
      const gateway = await startGateway(dataDir);
      try {
        const senders = Array.from({ length: copies }, () => sendingClient(gateway.port, client(gateway.port)));
        for (const sender of senders) await sender.ready;
        const sentBefore = senders.map((sender) => sender.sent());
        // A flooding client writes again once the gateway has read most of what
        // the system buffers for it, megabytes of one-byte frames: over 20 s in
        // the sanitizers' build.
        await waitFor(() => senders.every((sender, i) => sender.sent() > sentBefore[i] + 20), 4 * DEADLINE_MS,
          "the clients to go on sending");

        await expectStopWithinGrace(gateway, t);
        await Promise.all(senders.map((sender) => sender.closed));
      } finally {
        await stopProcess(gateway.process);
      }
    });
  }
});

// SIGTERM while connections' servers start and wait for their initialize
// answers: no server starts once the stop has begun, and every one started
// goes within the grace.
describe("SIGTERM of the gateway while its connections start servers", () => {
  let dataDir;
  const strays = [];
  const tag = `stopped-${randomUUID()}`;
  const count = 24;

  before(() => {
    dataDir = tempDir();
    // Each answers initialize only after two minutes.
    const servers = Array.from({ length: count }, (_, i) => ({
      id: `slow-${i}`, transport: "stdio", command: slowServerCommand(`${tag}-${i}`, 120_000) }));
    seedDatabase(dataDir, { servers, clients: [{ id: "starting", servers: servers.map((s) => s.id) }] });
  });

  after(() => {
    killStrays(strays);
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  test("ends every server started within the grace and exits 0", async (t) => {
    const gateway = await startGateway(dataDir);
    const initialize = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize",
      params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "stopped", version: "1" } } });
    const bridges = Array.from({ length: 3 }, () => {
      const bridge = endsWithThisProcess(spawn(connectorPath, ["--client-id", "starting", "--ws-url", gateway.wsUrl],
        { stdio: ["pipe", "ignore", "ignore"] }));
      bridge.stdin.on("error", () => {});
      bridge.stdin.write(`${initialize}\n`);
      return bridge;
    });
    try {
      // Some of each connection's servers up, the others still to start.
      await waitFor(() => processesNamed(tag).filter((pid) => processName(pid) === "slow_server").length >= count / 2,
        DEADLINE_MS, "the servers to start");
      const tree = descendants(gateway.process.pid);
      strays.push(...tree);
      await expectStopWithinGrace(gateway, t);
      assert.deepEqual(tree.filter(isAlive), []);
      assert.deepEqual(processesNamed(tag), []);
    } finally {
      for (const bridge of bridges) bridge.kill("SIGKILL");
      await stopProcess(gateway.process);
    }
  });
});

// The grace is the clock's, from the SIGTERM: a gateway held up while it stops
// (frozen with SIGSTOP for longer than the grace, or starved of processor time)
// stops hard once it runs again, says so, and leaves nothing; however its
// waits ended meanwhile, it never says it stopped within the grace when the
// clock says otherwise.
describe("a stop held up past its grace", () => {
  let dataDir;
  let termSeen;
  const strays = [];

  before(() => {
    dataDir = tempDir();
    termSeen = path.join(dataDir, "term-seen");
    // A server whose end takes a while: its shell, which ignores SIGTERM, notes
    // the stop once the server has gone (its input ended), then waits until it
    // is killed (the transport's own grace, 0.9 s), so that the gateway's stop
    // is still under way meanwhile.
    const script = path.join(dataDir, "slow-to-end.sh");
    fs.writeFileSync(script,
      `trap '' TERM\n${slowServerCommand("slow-to-end", 0)}\necho > '${termSeen}'\nsleep 60\n`);
    seedDatabase(dataDir, {
      servers: [{ id: "slow-to-end", transport: "stdio", command: `sh '${script}'` }],
      clients: [{ id: "stopped", servers: ["slow-to-end"] }],
    });
  });

  after(() => {
    killStrays(strays);
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  // A gateway with one connection whose server runs, stopped with SIGTERM;
  // `holdUp(pid)` runs once the stop has reached the server (the stop is under
  // way, its grace counting), or `atOnce` right after the signal, and returns
  // what undoes it. { log, exitMs, code, saidAt }: saidAt when its last line
  // ("Stopped ...") came.
  async function stopHeldUp(holdUp, { atOnce = false } = {}) {
    fs.rmSync(termSeen, { force: true });
    const gateway = await startGateway(dataDir);
    const { client } = await connectThroughBridge(gateway, "stopped");
    let undo = () => {};
    try {
      const tree = descendants(gateway.process.pid);
      strays.push(...tree);
      assert.ok(tree.length >= 3, `the server's tree: ${tree}`);
      const exited = once(gateway.process, "exit");
      let saidAt = 0;
      gateway.process.stdout.on("data", (data) => {
        if (!saidAt && /Stopped/.test(data)) saidAt = Date.now();
      });
      const signalled = Date.now();
      gateway.process.kill("SIGTERM");
      if (!atOnce) await waitFor(() => fs.existsSync(termSeen), DEADLINE_MS, "the stop to reach the server");
      undo = await holdUp(gateway.process.pid);
      // Once it has said how it stopped, what holds it up is undone: its end
      // (the sanitizers' leak check among it) need not be starved too.
      await waitFor(() => saidAt || gateway.process.exitCode !== null, 8 * DEADLINE_MS, "the gateway to say how it stopped");
      undo();
      const [code] = await exited;
      const exitMs = Date.now() - signalled;
      assert.deepEqual(tree.filter(isAlive), []);
      return { log: gateway.log(), exitMs, code, saidAt };
    } finally {
      undo();
      try {
        process.kill(gateway.process.pid, "SIGCONT");
      } catch {
        // gone
      }
      await client.close().catch(() => {});
      await stopProcess(gateway.process);
    }
  }

  // Frozen right after the signal, the gateway may not even have taken it: it
  // cannot tell how long it waited, and takes the grace as spent.
  for (const { when, atOnce, says } of [
    { when: "at once after its SIGTERM", atOnce: true,
      says: /stopped while its stop's signal waited|Stopping hard after the shutdown's grace of 3000 ms/ },
    { when: "once its stop has reached its server", atOnce: false,
      says: /Stopping hard after the shutdown's grace of 3000 ms/ },
  ]) {
    test(`frozen with SIGSTOP for longer than the grace ${when}: a hard stop, said so`, async (t) => {
      const { log, exitMs, code } = await stopHeldUp(async (pid) => {
        process.kill(pid, "SIGSTOP");
        await sleep(kGraceMs + 1000);  // the freeze itself, past the whole grace
        process.kill(pid, "SIGCONT");
        return () => {};
      }, { atOnce });
      t.diagnostic(`exited ${exitMs} ms after its SIGTERM`);
      assert.equal(code, 0, log);
      assert.match(log, says, log);
      assert.match(log, /Stopped hard after the grace/, log);
      assert.doesNotMatch(log, /Stopped within the grace/, log);
      assert.doesNotMatch(log, sanitizerReport);
    });
  }

  test("starved of processor time: within the grace only when the clock says so", async (t) => {
    const loops = [];
    let starved = 0;
    const stopLoops = () => loops.forEach((loop) => loop.kill("SIGKILL"));
    t.after(stopLoops);
    const { log, exitMs, code, saidAt } = await stopHeldUp(async (pid) => {
      // Every thread of the gateway at idle priority, on one processor that
      // busy loops keep to themselves: the last this process may run on.
      const allowed = /Cpus_allowed_list:\s*(\S+)/.exec(fs.readFileSync("/proc/self/status", "utf8"))[1];
      const cpu = allowed.split(",").at(-1).split("-").at(-1);
      execFileSync("taskset", ["-a", "-p", "-c", cpu, String(pid)], { stdio: "ignore" });
      execFileSync("chrt", ["-a", "-i", "-p", "0", String(pid)], { stdio: "ignore" });
      for (let i = 0; i < 3; i++) {
        loops.push(spawn("taskset", ["-c", cpu, "sh", "-c", "while :; do :; done"], { stdio: "ignore" }));
      }
      starved = Date.now();
      return stopLoops;
    });
    // The stop had begun before the starving did, and its last line came
    // before it was seen here (a moment's slack for that): a stop seen to
    // take longer than its grace from there took longer by its own clock too.
    const starvedMs = saidAt - starved;
    t.diagnostic(`said how it stopped ${saidAt - starved} ms after it was starved; exited ${exitMs} ms after its SIGTERM`);
    assert.equal(code, 0, log);
    assert.doesNotMatch(log, sanitizerReport);
    assert.match(log, /Stopped (within|hard after) the grace/, log);
    if (starvedMs > kGraceMs + 250) {
      assert.match(log, /Stopped hard after the grace/, log);
      assert.match(log, /hard after the shutdown's grace of 3000 ms/, log);
    }
  });
});
