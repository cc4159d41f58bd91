// What server starts and a stop cost the gateway's other work, each beside
// the same without servers, in one run:
//   pings  one session pings every 10 ms while a client opens sessions one
//          after another (QM_BENCH_OPENERS of them at a time, one by default),
//          each of which starts one stdio server (tests/slow_server) before its
//          initialize is answered; beside the same with sessions of a client
//          without servers, in alternating rounds. Goal: the ping's p50 and
//          p99 with starts each within 1.5 times the ones without.
//   sizes  the same pings while sessions start servers, and while they start
//          none, with the gateway at about 15 MiB resident and, in a second
//          gateway of the same run, at about 1 GiB: eight sessions each with
//          a 60 MiB tools/call in flight to a stdio server that reads it at
//          64 KiB a second (tests/mcp/fake_server.mjs), as a gateway holds
//          the large calls it is still writing. Rounds alternate between the
//          two gateways. Goal: the ping's p99 with starts at 1 GiB within 1.5
//          times the one at 15 MiB (a start that copied the gateway's page
//          tables, as a fork does, pauses the runtime's thread for longer the
//          larger the gateway).
//   stop   a gateway stopped (SIGTERM) with 300 sessions, each with a
//          tools/call in flight to its own stdio server, beside a gateway
//          with no session: from the signal to the runner's exit, and whether
//          the stop stayed within its grace ("Stopped within the grace").
// The pings are measured on a quiet machine, on two processors with two busy
// loops, and on the same two with eight (loaded), everything pinned to them
// (taskset); the sizes on the quiet machine.
//
//   node bench/starts_and_stops.mjs [sessions per round of the pings, default 100]
// QM_BINARY_DIR names the build folder (bin/qm_gateway_runner, bin/qm_connector,
// tests/slow_server). QM_BENCH_CONDITIONS (quiet, two-cores) and QM_BENCH_PARTS
// (pings, sizes, stop) pick what runs. Exits non-zero when a goal is missed; the
// stop's is that it stays within its grace, ends 0 and leaves no process.
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";
import { performance } from "node:perf_hooks";
import readline from "node:readline";

import { EmptyResultSchema } from "../tests/node/node_modules/@modelcontextprotocol/sdk/dist/esm/types.js";
import {
  DEADLINE_MS, connectThroughBridge, connectorPath, descendants, endsWithThisProcess, rssKiB, seedDatabase, sleep,
  slowServerCommand, sourceDir, startGateway, stopProcess, tempDir, waitFor,
} from "../tests/node/e2e/harness.mjs";
import { checkGoal } from "./goal.mjs";
import { affinity, percentile, pin, startBusyLoops } from "./latency.mjs";

const SESSIONS_PER_ROUND = Number(process.argv[2] ?? 100);
const ROUNDS = 4;
const OPENERS = Number(process.env.QM_BENCH_OPENERS ?? 1);
const PING_EVERY_MS = 10;
const GOAL_PING = 1.5;
const STOP_SESSIONS = 300;
const STOP_ROUNDS = 3;
const GOAL_SIZES = 1.5;
const MiB = 1024 * 1024;
const GROW_CALLS = 8;
const GROW_CALL_MIB = 60;
const GROW_TARGET_MIB = 900;  // "about 1 GiB": the calls in flight are held once received, and once written out

const CONDITIONS = [
  { name: "quiet", loops: 0 },
  { name: "two-cores", loops: 2, cpus: "0,1" },
  { name: "loaded", loops: 8, cpus: "0,1" },
].filter((c) => (process.env.QM_BENCH_CONDITIONS ?? "quiet,two-cores,loaded").split(",").includes(c.name));
const PARTS = (process.env.QM_BENCH_PARTS ?? "pings,sizes,stop").split(",");

const ms = (value) => `${value.toFixed(1)} ms`;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const initialize = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize",
  params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "1" } } });
const initialized = JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" });
const hangingCall = JSON.stringify({ jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "hang" } });

// A bridge of `clientId` whose initialize has been answered, as a client application's would be.
async function openSession(gateway, clientId) {
  const bridge = endsWithThisProcess(spawn(connectorPath, ["--client-id", clientId, "--ws-url", gateway.wsUrl],
    { stdio: ["pipe", "pipe", "ignore"] }));
  bridge.stdin.on("error", () => {});
  const lines = readline.createInterface({ input: bridge.stdout });
  const answered = once(lines, "line");
  bridge.stdin.write(`${initialize}\n`);
  await answered;
  return { bridge, lines };
}

async function closeSession({ bridge, lines }) {
  const exited = bridge.exitCode === null && bridge.signalCode === null ? once(bridge, "exit") : null;
  bridge.stdin.end();
  lines.close();
  await exited;
}

// `count` sessions of `clientId`, opened and closed one after another by OPENERS at a time.
async function openAndClose(gateway, clientId, count) {
  let next = 0;
  await Promise.all(Array.from({ length: OPENERS }, async () => {
    while (next++ < count) await closeSession(await openSession(gateway, clientId));
  }));
}

// Pings through `client` every PING_EVERY_MS until `done` settles: each round trip, in ms.
async function pingDuring(client, done) {
  let over = false;
  done.then(() => (over = true), () => (over = true));
  const samples = [];
  while (!over) {
    await sleep(PING_EVERY_MS);
    const start = performance.now();
    await client.request({ method: "ping" }, EmptyResultSchema);
    samples.push(performance.now() - start);
  }
  await done;
  return samples;
}

function figures(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  return {
    count: sorted.length, p50: percentile(sorted, 50), p99: percentile(sorted, 99), max: sorted[sorted.length - 1],
  };
}

async function pingsCondition(condition, dataDir) {
  const before = affinity();
  if (condition.cpus) pin(condition.cpus);
  const loops = startBusyLoops(condition.loops);
  const gateway = await startGateway(dataDir);
  const { client } = await connectThroughBridge(gateway, "pinger");
  try {
    const samples = { starts: [], none: [] };
    await openAndClose(gateway, "starter", OPENERS);  // warm-up: the database's pages, the watcher's program
    for (let round = 0; round < ROUNDS; round++) {
      for (const [kind, clientId] of [["starts", "starter"], ["none", "serverless"]]) {
        samples[kind].push(...await pingDuring(client, openAndClose(gateway, clientId, SESSIONS_PER_ROUND)));
      }
    }
    const starts = figures(samples.starts);
    const none = figures(samples.none);
    const label = condition.cpus ? `${condition.name} (cpus ${condition.cpus}, ${condition.loops} busy loops)`
      : condition.name;
    console.log(`\n-- ${label}: a session's ping every ${PING_EVERY_MS} ms while ${OPENERS} openers open ` +
      `${ROUNDS} × ${SESSIONS_PER_ROUND} sessions of each kind, in alternating rounds`);
    console.log("sessions                      pings     p50       p99       max");
    for (const [what, f] of [["each starting a stdio server", starts], ["starting none", none]]) {
      const cells = [f.p50, f.p99, f.max].map((value) => ms(value).padStart(9)).join(" ");
      console.log(`${what.padEnd(29)} ${String(f.count).padStart(5)} ${cells}`);
    }
    const ratio = (key) => (starts[key] / none[key]).toFixed(2);
    console.log(`ping with starts / without: p50 ${ratio("p50")}x, p99 ${ratio("p99")}x (goal: each within ` +
      `${GOAL_PING}x); max ${ratio("max")}x`);
    for (const key of ["p50", "p99"]) {
      checkGoal(starts[key] <= GOAL_PING * none[key], `${condition.name}: a session's ping ${key} while others ` +
        `start servers is ${ratio(key)}x the one while they start none`);
    }
  } finally {
    await client.close().catch(() => {});
    await stopProcess(gateway.process);
    for (const loop of loops) loop.kill("SIGKILL");
    if (condition.cpus) pin(before);
  }
}

// Grows `gateway` as large calls in flight do: GROW_CALLS sessions of the
// client "grower", each sending a call of GROW_CALL_MIB MiB to its own server,
// which reads it slowly; until the gateway holds about GROW_TARGET_MIB. The sessions.
async function growGateway(gateway) {
  const argument = "x".repeat(GROW_CALL_MIB * MiB);
  const call = Buffer.from(JSON.stringify({ jsonrpc: "2.0", id: 2, method: "tools/call",
    params: { name: "echo", arguments: { message: argument } } }) + "\n");
  const sessions = [];
  for (let i = 0; i < GROW_CALLS; i++) {
    const session = await openSession(gateway, "grower");
    session.bridge.stdin.write(`${initialized}\n`);
    session.bridge.stdin.write(call);
    sessions.push(session);
  }
  await waitFor(() => rssKiB(gateway.process.pid) / 1024 >= GROW_TARGET_MIB, DEADLINE_MS * 4,
    `the gateway to hold about ${GROW_TARGET_MIB} MiB`);
  return sessions;
}

async function sizesPart(dataDir) {
  // Each gateway on a database of its own, seeded alike.
  const bigDataDir = tempDir("qm-bench-sizes-");
  fs.cpSync(dataDir, bigDataDir, { recursive: true });
  const small = await startGateway(dataDir);
  const big = await startGateway(bigDataDir);
  const pingers = [];
  let growers = [];
  try {
    for (const gateway of [small, big]) pingers.push((await connectThroughBridge(gateway, "pinger")).client);
    for (const gateway of [small, big]) await openAndClose(gateway, "starter", OPENERS);  // warm-up
    growers = await growGateway(big);
    const gateways = [{ name: "small", gateway: small, client: pingers[0] }, { name: "big", gateway: big, client: pingers[1] }];
    const samples = {};
    const took = {};
    const resident = { small: [], big: [] };
    for (let round = 0; round < ROUNDS; round++) {
      for (const { name, gateway, client } of gateways) {
        resident[name].push(rssKiB(gateway.process.pid) / 1024);
        for (const [kind, clientId] of [["starts", "starter"], ["none", "serverless"]]) {
          const key = `${name} ${kind}`;
          const begun = performance.now();
          (samples[key] ??= []).push(...await pingDuring(client, openAndClose(gateway, clientId, SESSIONS_PER_ROUND)));
          took[key] = (took[key] ?? 0) + (performance.now() - begun);
        }
      }
    }
    const range = (list) => `${Math.min(...list).toFixed(0)}–${Math.max(...list).toFixed(0)} MiB`;
    console.log(`\n-- a session's ping every ${PING_EVERY_MS} ms while ${OPENERS} openers open ${ROUNDS} × ` +
      `${SESSIONS_PER_ROUND} sessions of each kind, in a gateway of ${range(resident.small)} resident and in one of ` +
      `${range(resident.big)} (${GROW_CALLS} calls of ${GROW_CALL_MIB} MiB in flight), rounds alternating`);
    console.log("gateway, sessions                    pings     p50       p99       max   sessions/s");
    const rows = {};
    for (const { name } of gateways) {
      for (const [kind, what] of [["starts", "each starting a stdio server"], ["none", "starting none"]]) {
        const key = `${name} ${kind}`;
        const f = rows[key] = figures(samples[key]);
        const rate = (ROUNDS * SESSIONS_PER_ROUND) / (took[key] / 1000);
        const cells = [f.p50, f.p99, f.max].map((value) => ms(value).padStart(9)).join(" ");
        console.log(`${`${name === "small" ? "15 MiB" : "1 GiB"}, ${what}`.padEnd(36)} ${String(f.count).padStart(5)} ` +
          `${cells} ${rate.toFixed(1).padStart(8)}`);
      }
    }
    const ratio = rows["big starts"].p99 / rows["small starts"].p99;
    console.log(`ping p99 with starts at 1 GiB / at 15 MiB: ${ratio.toFixed(2)}x (goal: within ${GOAL_SIZES}x); ` +
      `without starts ${(rows["big none"].p99 / rows["small none"].p99).toFixed(2)}x; p50 with starts ` +
      `${(rows["big starts"].p50 / rows["small starts"].p50).toFixed(2)}x`);
    checkGoal(ratio <= GOAL_SIZES, `a session's ping p99 while others start servers is ${ratio.toFixed(2)}x at ` +
      `${range(resident.big)} resident what it is at ${range(resident.small)}`);
  } finally {
    for (const client of pingers) await client.close().catch(() => {});
    await Promise.all(growers.map(closeSession));
    await stopProcess(small.process);
    await stopProcess(big.process);
    fs.rmSync(bigDataDir, { recursive: true, force: true });
  }
}

// A gateway with `sessions` sessions, each with a call in flight to its own
// server, stopped with SIGTERM: { exitMs, hard, code, left }.
async function stopRound(dataDir, called, sessions) {
  fs.writeFileSync(called, "");
  const gateway = await startGateway(dataDir);
  const open = [];
  try {
    let next = 0;
    await Promise.all(Array.from({ length: 20 }, async () => {
      while (next++ < sessions) {
        const session = await openSession(gateway, "hanger");
        session.bridge.stdin.write(`${initialized}\n${hangingCall}\n`);
        open.push(session);
      }
    }));
    // Every call has reached its server.
    await waitFor(() => fs.readFileSync(called, "utf8").split("\n").filter(Boolean).length >= sessions,
      DEADLINE_MS * 4, "every call to reach its server");
    const tree = descendants(gateway.process.pid);
    const exited = once(gateway.process, "exit");
    const signalled = performance.now();
    gateway.process.kill("SIGTERM");
    const [code] = await exited;
    const exitMs = performance.now() - signalled;
    const left = tree.filter((pid) => fs.existsSync(`/proc/${pid}`)).length;
    return { exitMs, hard: !/Stopped within the grace/.test(gateway.log()), code, left };
  } finally {
    await stopProcess(gateway.process);
    await Promise.all(open.map(closeSession));
  }
}

async function stopPart(dataDir, called) {
  const rounds = { busy: [], idle: [] };
  for (let round = 0; round < STOP_ROUNDS; round++) {
    rounds.busy.push(await stopRound(dataDir, called, STOP_SESSIONS));
    rounds.idle.push(await stopRound(dataDir, called, 0));
  }
  console.log(`\n-- a gateway stopped with SIGTERM, ${STOP_ROUNDS} rounds of each`);
  for (const [what, list] of [[`${STOP_SESSIONS} sessions mid-call`, rounds.busy], ["no session", rounds.idle]]) {
    console.log(`${what.padEnd(22)} exit after ${list.map((r) => ms(r.exitMs)).join(", ")}; median ` +
      `${ms(median(list.map((r) => r.exitMs)))}; hard stops ${list.filter((r) => r.hard).length}, ` +
      `exit codes ${list.map((r) => r.code).join(", ")}, processes left ${list.map((r) => r.left).join(", ")}`);
  }
  const ratio = median(rounds.busy.map((r) => r.exitMs)) / median(rounds.idle.map((r) => r.exitMs));
  console.log(`exit with ${STOP_SESSIONS} sessions mid-call / with none: ${ratio.toFixed(2)}x`);
  checkGoal(rounds.busy.every((r) => !r.hard && r.code === 0 && r.left === 0),
    `a stop with ${STOP_SESSIONS} sessions mid-call stopped hard, failed or left processes`);
}

const dataDir = tempDir("qm-bench-starts-");
const called = path.join(dataDir, "called.txt");
try {
  const hang = { tools: [{ name: "hang", inputSchema: { type: "object" } }], prompts: [], resources: [],
    resourceTemplates: [], capabilities: { tools: {} } };
  seedDatabase(dataDir, {
    servers: [
      { id: "quick", transport: "stdio", command: slowServerCommand("bench-quick", 0) },
      { id: "mute-call", transport: "stdio", command: slowServerCommand("bench-hang", 0),
        env: { SLOW_SERVER_CALLED: called }, discovered: hang },
      { id: "slow-reader", transport: "stdio", command: `node '${path.join(sourceDir, "tests", "mcp", "fake_server.mjs")}' stdio`,
        env: { FAKE_READ_PAUSE_MS: "1000" }, discovered: { ...hang, tools: [{ name: "echo", inputSchema: { type: "object" } }] } },
    ],
    clients: [{ id: "pinger", servers: [] }, { id: "serverless", servers: [] }, { id: "starter", servers: ["quick"] },
      { id: "hanger", servers: ["mute-call"] }, { id: "grower", servers: ["slow-reader"] }],
  });
  if (PARTS.includes("pings")) for (const condition of CONDITIONS) await pingsCondition(condition, dataDir);
  if (PARTS.includes("sizes")) await sizesPart(dataDir);
  if (PARTS.includes("stop")) await stopPart(dataDir, called);
} finally {
  fs.rmSync(dataDir, { recursive: true, force: true });
}
