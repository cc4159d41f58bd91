// Latency of one tools/call (echo) from the official SDK client to the same
// stdio server-everything, side by side in one run:
//   direct   the client starts the server itself;
//   relays   two bare byte relays with our hops: `socat - TCP:…` as the
//            client's server, `socat TCP-LISTEN:… EXEC:<server>` beyond it;
//   ours     qm_connector and the gateway (qm_gateway_runner).
// Under three conditions: a quiet machine; one busy loop per core at normal
// priority; the same on two cores, with everything pinned to them (taskset).
// For each, p50/p90/p99 of every path and the processor time per call of each
// of our processes and of each relay. Then, untimed, the system calls per
// call of each of our processes (strace -c -f), and 500 bridges connecting
// and calling at once over a Streamable HTTP upstream (time to connect all,
// gateway peak memory, each client's first call apart from the later ones),
// beside the same clients straight to that server; the connect's goal is a
// ratio to the slower of the same bridges to a client with no servers and
// the same clients straight to the server.
//
//   node bench/mcp_latency.mjs [calls per path and condition, default 10000]
// Each path's calls come in ROUNDS rounds; a path waits while the others run theirs, so the
// first calls of each round are the first after a pause (see docs/performance.md on the warm-up).
// QM_BINARY_DIR names the build folder holding bin/qm_gateway_runner and bin/qm_connector.
// QM_BENCH_CONDITIONS (a comma list of quiet, busy, two-cores, or none) picks conditions;
// QM_BENCH_PARTS (a comma list of syscalls, many) picks the untimed parts after them.
// QM_BENCH_TRACE names a file for the many part's timeline (JSON): when each client was started,
// when its initialize was answered, when its first call was sent and answered (ms since the epoch).
import { fork, spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";

import { EmptyResultSchema } from "../tests/node/node_modules/@modelcontextprotocol/sdk/dist/esm/types.js";
import {
  Client, DEADLINE_MS, StdioClientTransport, connectThroughBridge, descendants, discoverHttp, discoverStdio, everythingScript,
  everythingStdioCommand, peakRssKiB, seedDatabase, sleep, startEverythingHttp, startGateway, stopProcess,
  tempDir, waitFor,
} from "../tests/node/e2e/harness.mjs";
import { checkGoal } from "./goal.mjs";
import {
  affinity, callFigures, echo, percentile, pin, processorTimeUs, relayPath, startBusyLoops, timeEchoes,
} from "./latency.mjs";

const CALLS = Number(process.argv[2] ?? 10000);
const ROUNDS = 10;
const PER_ROUND = Math.ceil(CALLS / ROUNDS);
const WARMUP = 200;
const SYSCALL_CALLS = 2000;
const MANY = 500;
const MANY_CALLS = 20;

const GOAL_P50 = 1.1;
const GOAL_P99 = 1.5;
const GOAL_CPU = 2;
const GOAL_SYSCALLS = 8;
const GOAL_MANY_MIB = 250;
// Connecting MANY bridges to a client with an HTTP upstream: at most this many
// times the floor of the same run, the slower of two parts that such a
// connect cannot go faster than: the same bridges connecting to a client with
// no servers (the bridges' starts, the WebSocket, the proxy without an
// upstream), and the same SDK clients connecting straight to the same server
// (the server's own cost of setting up as many sessions). What is above the
// floor is what the gateway adds.
const GOAL_MANY_CONNECT = 1.5;

const ALL_CONDITIONS = [
  { name: "quiet", loops: 0 },
  { name: "busy", loops: os.cpus().length },
  { name: "two-cores", loops: 2, cpus: "0,1" },
];
const chosen = (process.env.QM_BENCH_CONDITIONS ?? "quiet,busy,two-cores").split(",");
const CONDITIONS = ALL_CONDITIONS.filter((c) => chosen.includes(c.name));
const PARTS = (process.env.QM_BENCH_PARTS ?? "syscalls,many").split(",");

// ping: the gateway answers it itself, so through our path it costs the hops without the upstream call.
const ping = (client) => client.request({ method: "ping" }, EmptyResultSchema);

const us = (ms) => `${(ms * 1000).toFixed(0).padStart(6)} µs`;

async function directPath() {
  const client = new Client({ name: "bench-direct", version: "1" });
  await client.connect(new StdioClientTransport({
    command: process.execPath, args: [everythingScript, "stdio"], stderr: "ignore" }));
  return { name: "direct", client, processes: [], close: () => client.close() };
}

async function oursPath(gateway) {
  const { client, pid } = await connectThroughBridge(gateway, "bench-stdio");
  return {
    name: "ours", client, pid,
    processes: [{ name: "bridge", pid }, { name: "gateway", pid: gateway.process.pid }],
    close: () => client.close(),
  };
}

async function relays() {
  const relay = await relayPath();
  relay.processes = [{ name: "socat client side", pid: relay.clientPid }, { name: "socat server side", pid: relay.listenerPid }];
  return relay;
}

async function measure(paths) {
  for (const p of paths) {
    for (let i = 0; i < WARMUP; i++) await echo(p.client, i);
    p.samples = [];
    p.roundP50s = [];
    p.pings = [];
    for (const proc of p.processes) proc.cpuUs = 0;
  }
  // Rounds alternate between the paths so that drift of the machine hits all alike.
  for (let round = 0; round < ROUNDS; round++) {
    for (const p of paths) {
      const before = p.processes.map((proc) => processorTimeUs(proc.pid));
      const from = p.samples.length;
      await timeEchoes(p, PER_ROUND);
      p.roundP50s.push(percentile(p.samples.slice(from).sort((a, b) => a - b), 50));
      p.processes.forEach((proc, i) => { proc.cpuUs += processorTimeUs(proc.pid) - before[i]; });
      for (let i = 0; i < PER_ROUND / 2; i++) {
        const start = performance.now();
        await ping(p.client);
        p.pings.push(performance.now() - start);
      }
    }
  }
  for (const p of paths) {
    const sorted = p.samples.sort((a, b) => a - b);
    p.p50 = percentile(sorted, 50);
    p.p90 = percentile(sorted, 90);
    p.p99 = percentile(sorted, 99);
    p.ping50 = percentile(p.pings.sort((a, b) => a - b), 50);
    for (const proc of p.processes) proc.perCallUs = proc.cpuUs / sorted.length;
  }
}

async function runCondition(condition, dataDir) {
  const before = affinity();
  if (condition.cpus) pin(condition.cpus);
  const loops = startBusyLoops(condition.loops);
  let gateway;
  const paths = [];
  try {
    gateway = await startGateway(dataDir);
    paths.push(await directPath(), await relays(), await oursPath(gateway));
    await measure(paths);
    const [direct, relay, ours] = paths;
    const label = condition.cpus ? `${condition.name} (cpus ${condition.cpus}, ${condition.loops} busy loops)`
      : `${condition.name} (${condition.loops} busy loops)`;
    console.log(`\n-- ${label}: tools/call echo, ${CALLS} calls per path after ${WARMUP} warm-up calls ` +
      `(${ROUNDS} alternating rounds)`);
    console.log("path        p50        p90        p99   processor time per call");
    for (const p of paths) {
      const cpu = p.processes.map((proc) => `${proc.name} ${proc.perCallUs.toFixed(0)} µs`).join(", ");
      console.log(`${p.name.padEnd(8)} ${us(p.p50)} ${us(p.p90)} ${us(p.p99)}   ${cpu}`);
    }
    console.log(`ours / relays: p50 ${(ours.p50 / relay.p50).toFixed(3)}x, p90 ${(ours.p90 / relay.p90).toFixed(3)}x, ` +
      `p99 ${(ours.p99 / relay.p99).toFixed(3)}x (goals: p50 within ${GOAL_P50}x, p99 within ${GOAL_P99}x)`);
    // Each round of ours beside the relays' round before it: how far the pooled p50 moves with the machine.
    const roundRatios = ours.roundP50s.map((p50, i) => p50 / relay.roundP50s[i]).sort((a, b) => a - b);
    console.log(`ours / relays p50 round by round (${ROUNDS} rounds of ${PER_ROUND} calls): median ` +
      `${percentile(roundRatios, 50).toFixed(2)}x, from ${roundRatios[0].toFixed(2)}x to ` +
      `${roundRatios[roundRatios.length - 1].toFixed(2)}x`);
    console.log(`ours over direct, p50: +${((ours.p50 - direct.p50) * 1000).toFixed(0)} µs; relays over direct: ` +
      `+${((relay.p50 - direct.p50) * 1000).toFixed(0)} µs`);
    console.log(`ping p50: relays ${us(relay.ping50)} (to the server), ours ${us(ours.ping50)} (bridge, WebSocket ` +
      "and gateway only)");
    const relayCpu = relay.processes.reduce((sum, proc) => sum + proc.perCallUs, 0) / relay.processes.length;
    checkGoal(ours.p50 <= GOAL_P50 * relay.p50, `${condition.name}: ours p50 is ${(ours.p50 / relay.p50).toFixed(2)}x the relays'`);
    checkGoal(ours.p99 <= GOAL_P99 * relay.p99, `${condition.name}: ours p99 is ${(ours.p99 / relay.p99).toFixed(2)}x the relays'`);
    for (const proc of ours.processes) {
      console.log(`${proc.name} processor time per call: ${(proc.perCallUs / relayCpu).toFixed(2)}x a relay's ` +
        `(goal: within ${GOAL_CPU}x)`);
      checkGoal(proc.perCallUs <= GOAL_CPU * relayCpu,
        `${condition.name}: the ${proc.name}'s processor time per call is ${(proc.perCallUs / relayCpu).toFixed(2)}x a relay's`);
    }
    if (condition.name === "quiet") {
      console.log(`bridge peak resident memory:  ${(peakRssKiB(ours.pid) / 1024).toFixed(1)} MiB (goal: under 8 MiB)`);
      console.log(`gateway peak resident memory: ${(peakRssKiB(gateway.process.pid) / 1024).toFixed(1)} MiB (one connection)`);
    }
  } finally {
    for (const p of paths) await p.close().catch(() => {});
    if (gateway) await stopProcess(gateway.process);
    for (const loop of loops) loop.kill("SIGKILL");
    if (condition.cpus) pin(before);
  }
}

// The summary `strace -c` writes: every system call's count and the total.
function straceCounts(file) {
  const counts = {};
  let total = 0;
  for (const line of fs.readFileSync(file, "utf8").split("\n")) {
    const cells = line.trim().split(/\s+/);
    if (cells.length < 5 || !/^\d+\.\d+$/.test(cells[0])) continue;
    const name = cells[cells.length - 1];
    const calls = Number(cells[3]);
    if (name === "total") total = calls;
    else counts[name] = calls;
  }
  return { counts, total };
}

// Attaches strace to every thread of `pid` and resolves once it says so.
async function attachStrace(pid, file) {
  const child = spawn("strace", ["-c", "-f", "-o", file, "-p", String(pid)], { stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  child.stderr.on("data", (d) => (log += d));
  await waitFor(() => {
    if (child.exitCode !== null) throw new Error(`strace ended: ${log}`);
    return log.includes("attached");
  }, 10000, "strace to attach");
  return child;
}

async function syscallsPerCall(dataDir) {
  const gateway = await startGateway(dataDir);
  const dir = tempDir("qm-strace-");
  try {
    const ours = await oursPath(gateway);
    for (let i = 0; i < WARMUP; i++) await echo(ours.client, i);
    const traced = [];
    for (const proc of ours.processes) {
      const file = path.join(dir, `${proc.name}.txt`);
      traced.push({ proc, file, strace: await attachStrace(proc.pid, file) });
    }
    // A call's first system calls may have begun before the attach: a few more calls settle it.
    for (let i = 0; i < 20; i++) await echo(ours.client, i);
    for (let i = 0; i < SYSCALL_CALLS; i++) await echo(ours.client, i);
    for (const t of traced) {
      const ended = once(t.strace, "exit");
      t.strace.kill("SIGINT");
      await ended;
    }
    await ours.close();
    console.log(`\n-- system calls per tools/call (strace -c -f over ${SYSCALL_CALLS} calls, not timed)`);
    for (const { proc, file } of traced) {
      const { counts, total } = straceCounts(file);
      const perCall = total / SYSCALL_CALLS;
      const top = Object.entries(counts).sort((a, b) => b[1] - a[1]).slice(0, 6)
        .map(([name, n]) => `${name} ${(n / SYSCALL_CALLS).toFixed(1)}`).join(", ");
      console.log(`${proc.name.padEnd(8)} ${perCall.toFixed(1)} per call (goal: at most ${GOAL_SYSCALLS}): ${top}`);
      checkGoal(perCall <= GOAL_SYSCALLS, `the ${proc.name} makes ${perCall.toFixed(1)} system calls per call`);
    }
  } finally {
    await stopProcess(gateway.process);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The bridges come from several processes, as they do from several client
// applications: one node process starting all of them forks them one after
// another on its own thread (about 24 ms per child on this machine under
// load, 12 s for 500 `/bin/true`), which would measure node rather than the
// bridges. Each process starts its share at once.
const HOSTS = os.cpus().length;

// The bridge hosts, each once it is ready for its first order.
async function startBridgeHosts() {
  return Promise.all(Array.from({ length: HOSTS }, async () => {
    const child = fork(fileURLToPath(new URL("./bridge_host.mjs", import.meta.url)), [],
      { stdio: ["ignore", "inherit", "inherit", "ipc"] });
    const [first] = await once(child, "message");
    if (!first.ready) throw new Error(`a bridge host did not start: ${JSON.stringify(first)}`);
    return child;
  }));
}

// The hosts' answers to {call}: the figures of all calls, of each client's
// first call and of the calls after it.
function hostsCallFigures(called, elapsed) {
  const of = (key) => called.flatMap(({ called: c }) => c[key]);
  return {
    all: callFigures(called.reduce((n, { called: c }) => n + c.errors, 0), of("samples"), elapsed),
    first: callFigures(0, of("first"), 0),
    later: callFigures(0, of("later"), 0),
  };
}

// Gives each host its order (made from its share of MANY) and waits for every answer.
function order(hosts, make) {
  return Promise.all(hosts.map(async (host, i) => {
    const share = Math.floor(MANY / hosts.length) + (i < MANY % hosts.length ? 1 : 0);
    host.send(make(share));
    const [answer] = await once(host, "message");
    if (answer.failed) throw new Error(`a bridge host failed: ${answer.failed}`);
    return answer;
  }));
}

async function manyBridges(dataDir, http) {
  const hosts = await startBridgeHosts();
  const gateway = await startGateway(dataDir);
  try {
    // What starting the processes alone takes, from the same hosts: the
    // machine's floor (/bin/true), then the bridge that does nothing more.
    let start = performance.now();
    await order(hosts, (count) => ({ start: { count, command: "/bin/true" } }));
    const floorMs = performance.now() - start;
    start = performance.now();
    await order(hosts, (count) => ({ start: { count } }));
    const bareMs = performance.now() - start;

    // The same bridges to a client with no servers: the proxy without an upstream session.
    const gatewayBeforeBare = processorTimeUs(gateway.process.pid);
    start = performance.now();
    await order(hosts, (count) => ({ connect: { count, wsUrl: gateway.wsUrl, clientId: "bench-none" } }));
    const bareConnectMs = performance.now() - start;
    const gatewayBareMs = (processorTimeUs(gateway.process.pid) - gatewayBeforeBare) / 1000;
    await order(hosts, () => ({ close: true }));

    const gatewayBefore = processorTimeUs(gateway.process.pid);
    const serverBefore = processorTimeUs(http.process.pid);
    start = performance.now();
    const connected = await order(hosts, (count) => ({ connect: { count, wsUrl: gateway.wsUrl, clientId: "bench-http" } }));
    const connectMs = performance.now() - start;
    // A host starts its bridges one after another on its one thread, and none of its clients
    // is served meanwhile: when the last bridge was started bounds every figure below.
    const startTimes = connected.flatMap((c) => c.connects.map((t) => t.started));
    const lastStartMs = Math.max(...startTimes) - Math.min(...startTimes);
    const gatewayMs = (processorTimeUs(gateway.process.pid) - gatewayBefore) / 1000;
    const serverMs = (processorTimeUs(http.process.pid) - serverBefore) / 1000;

    const gatewayBeforeCalls = processorTimeUs(gateway.process.pid);
    const serverBeforeCalls = processorTimeUs(http.process.pid);
    start = performance.now();
    const called = await order(hosts, () => ({ call: MANY_CALLS }));
    const gatewayCallsMs = (processorTimeUs(gateway.process.pid) - gatewayBeforeCalls) / 1000;
    const serverCallsMs = (processorTimeUs(http.process.pid) - serverBeforeCalls) / 1000;
    const { all: outcome, first, later } = hostsCallFigures(called, performance.now() - start);
    if (process.env.QM_BENCH_TRACE) {
      fs.writeFileSync(process.env.QM_BENCH_TRACE, JSON.stringify({
        connects: connected.flatMap((c) => c.connects), firstCalls: called.flatMap(({ called: c }) => c.firstCalls),
      }));
    }
    const peakMiB = peakRssKiB(gateway.process.pid) / 1024;
    await order(hosts, () => ({ close: true }));

    // The same clients straight to the server: what the server gives without our path.
    const serverBeforeDirect = processorTimeUs(http.process.pid);
    start = performance.now();
    await order(hosts, (count) => ({ connect: { count, url: http.url } }));
    const directConnectMs = performance.now() - start;
    const serverDirectMs = (processorTimeUs(http.process.pid) - serverBeforeDirect) / 1000;
    start = performance.now();
    const calledDirectly = await order(hosts, () => ({ call: MANY_CALLS }));
    const { all: direct, first: directFirst, later: directLater } =
      hostsCallFigures(calledDirectly, performance.now() - start);
    await order(hosts, () => ({ close: true }));
    await order(hosts, () => ({ leave: true }));
    const connectFloorMs = Math.max(bareConnectMs, directConnectMs);
    console.log(`\n-- ${MANY} bridges at once over a Streamable HTTP upstream, from ${HOSTS} processes: all ` +
      `connected in ${connectMs.toFixed(0)} ms, ${(connectMs / connectFloorMs).toFixed(2)}x the floor of ` +
      `${connectFloorMs.toFixed(0)} ms (goal: within ${GOAL_MANY_CONNECT}x), the slower of the same bridges to a client ` +
      `with no servers (${bareConnectMs.toFixed(0)} ms, ${(connectMs / bareConnectMs).toFixed(2)}x) and the same SDK ` +
      `clients straight to the server (${directConnectMs.toFixed(0)} ms, ${(connectMs / directConnectMs).toFixed(2)}x); ` +
      `the last bridge was started ${lastStartMs.toFixed(0)} ms after the first; ${MANY_CALLS} calls each: ` +
      `${outcome.errors} errors, ${outcome.elapsed.toFixed(0)} ms, p50 ${us(outcome.p50)}, p99 ${us(outcome.p99)}; ` +
      `gateway peak ${peakMiB.toFixed(1)} MiB (goal: under ${GOAL_MANY_MIB} MiB)`);
    console.log(`   each client's first call: p50 ${us(first.p50)}, p99 ${us(first.p99)}; the ${MANY_CALLS - 1} ` +
      `after it: p50 ${us(later.p50)}, p99 ${us(later.p99)}; processor time during the calls: gateway ` +
      `${gatewayCallsMs.toFixed(0)} ms, HTTP server-everything ${serverCallsMs.toFixed(0)} ms ` +
      `(${((100 * serverCallsMs) / outcome.elapsed).toFixed(0)} % of the calls' ${outcome.elapsed.toFixed(0)} ms)`);
    console.log(`   the same ${MANY} SDK clients straight to the server: all connected in ${directConnectMs.toFixed(0)} ms ` +
      `(server-everything's processor time meanwhile ${serverDirectMs.toFixed(0)} ms); ` +
      `${MANY_CALLS} calls each: ${direct.errors} errors, ${direct.elapsed.toFixed(0)} ms, p50 ${us(direct.p50)}, ` +
      `p99 ${us(direct.p99)}; first call p50 ${us(directFirst.p50)}, p99 ${us(directFirst.p99)}; after it p50 ` +
      `${us(directLater.p50)}, p99 ${us(directLater.p99)}`);
    console.log(`   beside it: ${MANY} starts of /bin/true take ${floorMs.toFixed(0)} ms, of qm_connector --version ` +
      `${bareMs.toFixed(0)} ms; all ${MANY} connected to a client with no servers in ${bareConnectMs.toFixed(0)} ms ` +
      `(the gateway's processor time meanwhile ${gatewayBareMs.toFixed(0)} ms); ` +
      `processor time while connecting: gateway ${gatewayMs.toFixed(0)} ms, HTTP server-everything ${serverMs.toFixed(0)} ms`);
    checkGoal(outcome.errors === 0, `${outcome.errors} of the ${MANY} bridges' calls failed`);
    checkGoal(connectMs <= GOAL_MANY_CONNECT * connectFloorMs, `connecting ${MANY} bridges took ${connectMs.toFixed(0)} ` +
      `ms, ${(connectMs / connectFloorMs).toFixed(2)}x the floor of ${connectFloorMs.toFixed(0)} ms (to a client with no ` +
      `servers ${bareConnectMs.toFixed(0)} ms, the SDK clients straight to the server ${directConnectMs.toFixed(0)} ms)`);
    checkGoal(peakMiB < GOAL_MANY_MIB, `the gateway peaked at ${peakMiB.toFixed(1)} MiB with ${MANY} bridges`);
    await waitFor(() => descendants(gateway.process.pid).length === 0, DEADLINE_MS, "the upstream servers to end");
  } finally {
    for (const host of hosts) if (host.exitCode === null) host.kill();
    await stopProcess(gateway.process);
  }
}

async function main() {
  const dataDir = tempDir("qm-bench-");
  const http = await startEverythingHttp();
  try {
    const [stdioItems, httpItems] = await Promise.all([discoverStdio(), discoverHttp(http.url)]);
    seedDatabase(dataDir, {
      servers: [
        { id: "everything-stdio", transport: "stdio", command: everythingStdioCommand(), discovered: stdioItems },
        { id: "everything-http", transport: "http", url: http.url, discovered: httpItems },
      ],
      clients: [
        { id: "bench-stdio", servers: ["everything-stdio"] },
        { id: "bench-http", servers: ["everything-http"] },
        { id: "bench-none", servers: [] },
      ],
    });
    console.log(`load before the run: ${os.loadavg().map((l) => l.toFixed(1)).join(" ")} on ${os.cpus().length} cores`);
    for (const condition of CONDITIONS) await runCondition(condition, dataDir);
    if (PARTS.includes("syscalls")) await syscallsPerCall(dataDir);
    if (PARTS.includes("many")) await manyBridges(dataDir, http);
  } finally {
    await stopProcess(http.process);
    fs.rmSync(dataDir, { recursive: true, force: true });
    await sleep(0);
  }
}

await main();
