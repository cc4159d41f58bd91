// The bridge's peak resident memory while its input outruns a gateway that
// reads nothing: a line of 1 GiB without a line feed (which the bridge must
// refuse without holding it), then 500 MiB of tools/call requests of 64 KiB
// each (which it must stop reading once its queues are full); and, in a
// bridge of its own, one tools/call of 60 MiB, just under the line bound,
// which the bridge must forward from the buffer it read it into.
//
//   node bench/bridge_memory.mjs
// QM_BINARY_DIR names the build folder holding bin/qm_connector.
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";

import { connectorPath, peakRssKiB, stopProcess } from "../tests/node/e2e/harness.mjs";
import { checkGoal } from "./goal.mjs";

const MiB = 1024 * 1024;
const LONG_LINE = 1024 * MiB;
const CALLS = 500 * MiB;
const CALL_BYTES = 64 * 1024;
// No progress for this long: the bridge has stopped reading.
const STALL_MS = 2000;
const GOAL_MIB = 100;
// The longest line taken (qm::ws::kMaxMessageBytes) and the goal for the one
// just under it: the line once, and 16 MiB for everything else.
const LINE_BOUND = 64 * MiB;
const BIG_LINE = 60 * MiB;
const BIG_LINE_GOAL_MIB = LINE_BOUND / MiB + 16;

function residentKiB(pid) {
  return Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))?.[1]);
}

// A WebSocket server that completes the opening handshake and then reads
// nothing more, as a gateway stuck on something else would.
async function deafGateway() {
  const sockets = [];
  const server = net.createServer((socket) => {
    sockets.push(socket);
    let head = "";
    const onData = (data) => {
      head += data.toString("latin1");
      if (!head.includes("\r\n\r\n")) return;
      socket.off("data", onData);
      socket.pause();
      const key = /sec-websocket-key:\s*(\S+)/i.exec(head)?.[1] ?? "";
      const accept = createHash("sha1").update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
      socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
    };
    socket.on("data", onData);
    socket.on("error", () => {});
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    url: `ws://127.0.0.1:${server.address().port}/ws`,
    close: () => {
      for (const socket of sockets) socket.destroy();
      server.close();
    },
  };
}

// Writes `total` bytes made by `piece(offset)` until all are written or the
// reader has taken nothing for STALL_MS; resolves with the bytes it took.
async function feed(stream, total, piece) {
  let written = 0;
  while (written < total) {
    const chunk = piece(written, total - written);
    written += chunk.length;
    if (stream.write(chunk)) continue;
    const drained = once(stream, "drain").then(() => true);
    const stalled = new Promise((resolve) => setTimeout(() => resolve(false), STALL_MS).unref());
    if (!(await Promise.race([drained, stalled]))) return written - stream.writableLength;
  }
  return written;
}

function callLine(id) {
  const head = `{"jsonrpc":"2.0","id":${id},"method":"tools/call","params":{"name":"echo","arguments":{"message":"`;
  const tail = "\"}}}\n";
  return head + "m".repeat(CALL_BYTES - head.length - tail.length) + tail;
}

// One tools/call line of BIG_LINE bytes, line feed included.
function bigCallLine() {
  const head = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"message":"';
  const tail = '"}}}\n';
  const line = Buffer.alloc(BIG_LINE, "m");
  line.write(head, 0, "latin1");
  line.write(tail, BIG_LINE - tail.length, "latin1");
  return line;
}

// A WebSocket server that reads what the bridge sends and tells, by frame
// headers alone, when frames of 1 MiB or more have brought `bytes` bytes
// (a long message comes as fragments of 16 MiB).
async function countingGateway(bytes) {
  let seen;
  const arrived = new Promise((resolve) => (seen = resolve));
  const server = net.createServer((socket) => {
    let head = "";
    let pending = Buffer.alloc(0);  // bytes of a frame header not yet whole
    let skip = 0;                   // payload bytes still to come
    let bigBytes = 0;
    const onFrames = (data) => {
      let at = 0;
      while (at < data.length) {
        if (skip > 0) {
          const n = Math.min(skip, data.length - at);
          skip -= n;
          at += n;
          if (skip === 0 && bigBytes >= bytes) seen();
          continue;
        }
        pending = Buffer.concat([pending, data.subarray(at, at + 14)]);
        at += Math.min(14, data.length - at);
        if (pending.length < 2) continue;
        let length = pending[1] & 0x7f;
        let size = 2;
        if (length === 126) size = 4;
        if (length === 127) size = 10;
        if (pending.length < size + 4) continue;
        if (length === 126) length = pending.readUInt16BE(2);
        if (length === 127) length = Number(pending.readBigUInt64BE(2));
        const used = size + 4;  // client frames carry a mask
        at -= pending.length - used;  // what was taken past the header is payload
        pending = Buffer.alloc(0);
        skip = length;
        if (length >= MiB) bigBytes += length;
      }
    };
    const onData = (data) => {
      head += data.toString("latin1");
      const end = head.indexOf("\r\n\r\n");
      if (end < 0) return;
      socket.off("data", onData);
      const key = /sec-websocket-key:\s*(\S+)/i.exec(head)?.[1] ?? "";
      const accept = createHash("sha1").update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
      socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
      socket.on("data", onFrames);
      const rest = Buffer.from(head.slice(end + 4), "latin1");
      if (rest.length > 0) onFrames(rest);
    };
    socket.on("data", onData);
    socket.on("error", () => {});
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { url: `ws://127.0.0.1:${server.address().port}/ws`, arrived, close: () => server.close() };
}

async function bigLine() {
  const gateway = await countingGateway(BIG_LINE - 1024);
  const bridge = spawn(connectorPath, ["--client-id", "bench-memory-line", "--ws-url", gateway.url],
    { stdio: ["pipe", "ignore", "ignore"] });
  bridge.stdin.on("error", () => {});
  try {
    const line = bigCallLine();
    const taken = await feed(bridge.stdin, line.length, (offset, left) => line.subarray(offset, offset + Math.min(left, MiB)));
    await gateway.arrived;
    const peak = peakRssKiB(bridge.pid);
    console.log(`one tools/call of ${BIG_LINE / MiB} MiB: taken ${(taken / MiB).toFixed(1)} MiB, bridge peak resident ` +
      `memory ${(peak / 1024).toFixed(1)} MiB (goal: under ${BIG_LINE_GOAL_MIB} MiB, the line bound and 16 MiB)`);
    checkGoal(taken === line.length, `the bridge took ${taken} of the line's ${line.length} bytes`);
    checkGoal(peak < BIG_LINE_GOAL_MIB * 1024,
      `the bridge's peak resident memory with a ${BIG_LINE / MiB} MiB line was ${(peak / 1024).toFixed(1)} MiB, ` +
      `not under ${BIG_LINE_GOAL_MIB} MiB`);
  } finally {
    await stopProcess(bridge, 1000);
    gateway.close();
  }
}

async function main() {
  const gateway = await deafGateway();
  const bridge = spawn(connectorPath, ["--client-id", "bench-memory", "--ws-url", gateway.url],
    { stdio: ["pipe", "ignore", "ignore"] });
  bridge.stdin.on("error", () => {});
  try {
    const block = Buffer.alloc(MiB, "x");
    const started = performance.now();
    const longTaken = await feed(bridge.stdin, LONG_LINE, (_, left) => (left >= MiB ? block : block.subarray(0, left)));
    const longMs = performance.now() - started;
    const peakAfterLine = peakRssKiB(bridge.pid);
    let id = 0;
    const callsTaken = longTaken < LONG_LINE ? 0 : await feed(bridge.stdin, CALLS + 1, (offset) =>
      Buffer.from(offset === 0 ? "\n" + callLine(id++) : callLine(id++)));
    const peak = peakRssKiB(bridge.pid);
    const resident = residentKiB(bridge.pid);

    console.log(`line of ${LONG_LINE / MiB} MiB without a line feed: taken ${(longTaken / MiB).toFixed(0)} MiB ` +
      `in ${(longMs / 1000).toFixed(2)} s, peak ${(peakAfterLine / 1024).toFixed(1)} MiB`);
    console.log(`then ${CALLS / MiB} MiB of tools/call (${CALL_BYTES / 1024} KiB each) against a gateway reading ` +
      `nothing: taken ${(callsTaken / MiB).toFixed(1)} MiB before the bridge stopped reading, resident then ` +
      `${(resident / 1024).toFixed(1)} MiB`);
    console.log(`bridge peak resident memory: ${(peak / 1024).toFixed(1)} MiB (goal: under ${GOAL_MIB} MiB)`);
    checkGoal(peak < GOAL_MIB * 1024,
      `the bridge's peak resident memory was ${(peak / 1024).toFixed(1)} MiB, not under ${GOAL_MIB} MiB`);
  } finally {
    await stopProcess(bridge, 1000);
    gateway.close();
  }
}

await main();
await bigLine();
