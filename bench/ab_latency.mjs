// A/B of builds: the latency of one tools/call (echo) through the relays and
// through each given build of qm_connector and the gateway, in alternating
// rounds of one run, with the processor time per call of the bridge and the
// gateway. Then, unless CONCURRENT_ROUNDS=0, batches of 50 bridges calling at
// once over a Streamable HTTP server-everything, the builds in rotating order.
//
//   node bench/ab_latency.mjs NAME=BUILD_DIR[:VAR=VALUE...] ...
// BUILD_DIR holds bin/qm_gateway_runner and bin/qm_connector; each VAR=VALUE
// goes to the environment of that build's programs. CALLS per path (default
// 3000), CONCURRENT_ROUNDS (default 3).
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const builds = process.argv.slice(2).map((arg) => {
  const [name, spec] = arg.includes("=") ? [arg.slice(0, arg.indexOf("=")), arg.slice(arg.indexOf("=") + 1)] : [arg, arg];
  const [dir, ...vars] = spec.split(":");
  const env = { ...process.env };
  for (const v of vars) env[v.slice(0, v.indexOf("="))] = v.slice(v.indexOf("=") + 1);
  return { name, dir: path.resolve(dir), env };
});
if (builds.length === 0) {
  console.error("usage: node bench/ab_latency.mjs NAME=BUILD_DIR[:VAR=VALUE...] ...");
  process.exit(2);
}
// The harness seeds the database with the runner of QM_BINARY_DIR.
process.env.QM_BINARY_DIR ??= builds[0].dir;
const {
  Client, StdioClientTransport, discoverHttp, discoverStdio, everythingStdioCommand, seedDatabase, sleep,
  startEverythingHttp, startGateway, stopProcess, tempDir,
} = await import("../tests/node/e2e/harness.mjs");
const { callAtOnce, echo, percentile, processorTimeUs, relayPath, timeEchoes } = await import("./latency.mjs");

const CALLS = Number(process.env.CALLS ?? 3000);
const CONCURRENT_ROUNDS = Number(process.env.CONCURRENT_ROUNDS ?? 3);
const ROUNDS = 10;
const WARMUP = 200;
const CONCURRENT = 50;
const CONCURRENT_CALLS = 20;
const us = (ms) => `${(ms * 1000).toFixed(0).padStart(5)} µs`;

async function startBuildGateway(build, seeded) {
  const dataDir = tempDir("qm-ab-");
  fs.cpSync(seeded, dataDir, { recursive: true });
  const gateway = await startGateway(dataDir,
    { env: build.env, runner: path.join(build.dir, "bin", "qm_gateway_runner") });
  return { child: gateway.process, port: gateway.port, dataDir };
}

async function connectBridge(build, gateway, clientId) {
  const transport = new StdioClientTransport({
    command: path.join(build.dir, "bin", "qm_connector"),
    args: ["--client-id", clientId, "--ws-url", `ws://127.0.0.1:${gateway.port}/ws`],
    stderr: "ignore", env: build.env,
  });
  const client = new Client({ name: "bench-ab", version: "1" });
  await client.connect(transport);
  return { client, pid: transport.pid };
}

const seeded = tempDir("qm-ab-");
const http = CONCURRENT_ROUNDS > 0 ? await startEverythingHttp() : null;
const paths = [];
try {
  const servers = [{ id: "stdio", transport: "stdio", command: everythingStdioCommand(), discovered: await discoverStdio() }];
  const clients = [{ id: "ab-stdio", servers: ["stdio"] }];
  if (http) {
    servers.push({ id: "http", transport: "http", url: http.url, discovered: await discoverHttp(http.url) });
    clients.push({ id: "ab-http", servers: ["http"] });
  }
  seedDatabase(seeded, { servers, clients });

  paths.push(await relayPath());
  for (const build of builds) {
    const gateway = await startBuildGateway(build, seeded);
    const { client, pid } = await connectBridge(build, gateway, "ab-stdio");
    paths.push({ name: build.name, build, gateway, client, bridgePid: pid, close: () => client.close() });
  }

  for (const p of paths) {
    for (let i = 0; i < WARMUP; i++) await echo(p.client, i);
    p.samples = [];
  }
  const ours = paths.slice(1);
  for (const p of ours) p.cpu = [processorTimeUs(p.bridgePid), processorTimeUs(p.gateway.child.pid)];
  // Rounds alternate between the paths so that drift of the machine hits all alike.
  const perRound = Math.ceil(CALLS / ROUNDS);
  for (let round = 0; round < ROUNDS; round++) {
    for (const p of paths) await timeEchoes(p, perRound);
  }
  for (const p of ours) {
    p.cpu = [processorTimeUs(p.bridgePid) - p.cpu[0], processorTimeUs(p.gateway.child.pid) - p.cpu[1]];
  }
  for (const p of paths) p.samples.sort((a, b) => a - b);
  const relays50 = percentile(paths[0].samples, 50);
  console.log(`tools/call echo, ${perRound * ROUNDS} calls per path after ${WARMUP} warm-up calls (${ROUNDS} alternating rounds)`);
  for (const p of paths) {
    const [p50, p90, p99] = [50, 90, 99].map((q) => percentile(p.samples, q));
    const cpu = p.cpu ? `  processor per call: bridge ${us(p.cpu[0] / p.samples.length / 1000)}, ` +
      `gateway ${us(p.cpu[1] / p.samples.length / 1000)}` : "";
    console.log(`${p.name.padEnd(10)} p50 ${us(p50)} p90 ${us(p90)} p99 ${us(p99)} (${(p50 / relays50).toFixed(2)}x relays)${cpu}`);
  }
  for (const p of paths) await p.close();

  for (let round = 0; round < CONCURRENT_ROUNDS; round++) {
    const shift = round % ours.length;
    for (const p of [...ours.slice(shift), ...ours.slice(0, shift)]) {
      const bridges = await Promise.all(
        Array.from({ length: CONCURRENT }, () => connectBridge(p.build, p.gateway, "ab-http")));
      const before = [p.gateway.child.pid, ...bridges.map((b) => b.pid)].map(processorTimeUs);
      const outcome = await callAtOnce(bridges.map((b) => b.client), CONCURRENT_CALLS);
      const after = [p.gateway.child.pid, ...bridges.map((b) => b.pid)].map(processorTimeUs);
      await Promise.all(bridges.map((b) => b.client.close()));
      const calls = CONCURRENT * CONCURRENT_CALLS;
      const bridgeCpu = after.slice(1).reduce((sum, t, i) => sum + t - before[i + 1], 0);
      console.log(`${CONCURRENT} bridges, ${p.name.padEnd(10)} ${outcome.errors} errors, ${outcome.elapsed.toFixed(0)} ms, ` +
        `p50 ${us(outcome.p50)}, p99 ${us(outcome.p99)}, processor per call: bridge ` +
        `${us(bridgeCpu / calls / 1000)}, gateway ${us((after[0] - before[0]) / calls / 1000)}`);
      if (outcome.errors) process.exitCode = 1;
      await sleep(300);
    }
  }
} finally {
  for (const p of paths) await p.close().catch(() => {});
  for (const p of paths.slice(1)) {
    await stopProcess(p.gateway.child);
    fs.rmSync(p.gateway.dataDir, { recursive: true, force: true });
  }
  if (http) await stopProcess(http.process);
  fs.rmSync(seeded, { recursive: true, force: true });
}
