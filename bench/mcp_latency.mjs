// Latency of one tools/call (echo) from the official SDK client to the same
// stdio server-everything, side by side in one run:
//   direct   the client starts the server itself;
//   relays   two bare byte relays with our hops: `socat - TCP:…` as the
//            client's server, `socat TCP-LISTEN:… EXEC:<server>` beyond it;
//   ours     qm_connector and the gateway (qm_gateway_runner).
// Then the bridge's and the gateway's peak memory, and N bridges calling at once.
//
//   node bench/mcp_latency.mjs [calls per path, default 3000]
// QM_BINARY_DIR names the build folder holding bin/qm_gateway_runner and bin/qm_connector.
import fs from "node:fs";
import { performance } from "node:perf_hooks";

import { EmptyResultSchema } from "../tests/node/node_modules/@modelcontextprotocol/sdk/dist/esm/types.js";
import {
  Client, StdioClientTransport, connectThroughBridge, descendants, discoverHttp, discoverStdio, everythingScript,
  everythingStdioCommand, peakRssKiB, seedDatabase, sleep, startEverythingHttp, startGateway, stopProcess,
  tempDir, waitFor,
} from "../tests/node/e2e/harness.mjs";
import { checkGoal } from "./goal.mjs";
import { callAtOnce, echo, percentile, relayPath, timeEchoes } from "./latency.mjs";

const CALLS = Number(process.argv[2] ?? 3000);
const ROUNDS = 10;
const WARMUP = 200;
const CONCURRENT = 50;
const CONCURRENT_CALLS = 20;
// Goals: a call through ours at p50 within this many times the bare relays; the bridge's peak memory.
const GOAL_RATIO = 1.2;
const GOAL_BRIDGE_MIB = 8;

// ping: the gateway answers it itself, so through our path it costs the hops without the upstream call.
const ping = (client) => client.request({ method: "ping" }, EmptyResultSchema);

const us = (ms) => `${(ms * 1000).toFixed(0).padStart(6)} µs`;

async function directPath() {
  const client = new Client({ name: "bench-direct", version: "1" });
  await client.connect(new StdioClientTransport({
    command: process.execPath, args: [everythingScript, "stdio"], stderr: "ignore" }));
  return { name: "direct", client, close: () => client.close() };
}

async function oursPath(gateway) {
  const { client, pid } = await connectThroughBridge(gateway, "bench-stdio");
  return { name: "ours", client, pid, close: () => client.close() };
}

async function measure(paths) {
  for (const path of paths) {
    for (let i = 0; i < WARMUP; i++) await echo(path.client, i);
    path.samples = [];
    path.pings = [];
  }
  // Rounds alternate between the paths so that drift of the machine hits all alike.
  const perRound = Math.ceil(CALLS / ROUNDS);
  for (let round = 0; round < ROUNDS; round++) {
    for (const path of paths) {
      await timeEchoes(path, perRound);
      for (let i = 0; i < perRound / 2; i++) {
        const start = performance.now();
        await ping(path.client);
        path.pings.push(performance.now() - start);
      }
    }
  }
  for (const path of paths) {
    const sorted = path.samples.sort((a, b) => a - b);
    path.p50 = percentile(sorted, 50);
    path.p90 = percentile(sorted, 90);
    path.p99 = percentile(sorted, 99);
    path.ping50 = percentile(path.pings.sort((a, b) => a - b), 50);
  }
}

async function concurrentBridges(gateway) {
  const bridges = await Promise.all(
    Array.from({ length: CONCURRENT }, () => connectThroughBridge(gateway, "bench-http")));
  const outcome = await callAtOnce(bridges.map(({ client }) => client), CONCURRENT_CALLS);
  const gatewayPeak = peakRssKiB(gateway.process.pid);
  await Promise.all(bridges.map(({ client }) => client.close()));
  return { ...outcome, gatewayPeak };
}

async function main() {
  const dataDir = tempDir("qm-bench-");
  const http = await startEverythingHttp();
  let gateway;
  const paths = [];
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
      ],
    });
    gateway = await startGateway(dataDir);

    paths.push(await directPath(), await relayPath(), await oursPath(gateway));
    await measure(paths);
    const [direct, relays, ours] = paths;
    const bridgePeak = peakRssKiB(ours.pid);
    const gatewayPeakOne = peakRssKiB(gateway.process.pid);

    console.log(`tools/call echo, ${CALLS} calls per path after ${WARMUP} warm-up calls (${ROUNDS} alternating rounds)`);
    console.log("path        p50        p90        p99");
    for (const p of paths) console.log(`${p.name.padEnd(8)} ${us(p.p50)} ${us(p.p90)} ${us(p.p99)}`);
    console.log(`relays over direct, p50: +${((relays.p50 - direct.p50) * 1000).toFixed(0)} µs`);
    console.log(`ours over direct, p50:   +${((ours.p50 - direct.p50) * 1000).toFixed(0)} µs`);
    console.log(`ours / relays: p50 ${(ours.p50 / relays.p50).toFixed(3)}x, p90 ${(ours.p90 / relays.p90).toFixed(3)}x, ` +
      `p99 ${(ours.p99 / relays.p99).toFixed(3)}x (goal: p50 within ${GOAL_RATIO}x)`);
    checkGoal(ours.p50 <= GOAL_RATIO * relays.p50, `a call through ours took ${(ours.p50 / relays.p50).toFixed(3)} ` +
      `times the bare relays at p50 (${us(ours.p50).trim()} against ${us(relays.p50).trim()}), more than ${GOAL_RATIO}`);
    console.log(`ours / direct: p50 ${(ours.p50 / direct.p50).toFixed(3)}x`);
    // Where the time goes: a ping crosses the same hops as a call, but on our
    // path the gateway answers it, so it stops short of the upstream server.
    console.log(`ping p50: direct ${us(direct.ping50)}, relays ${us(relays.ping50)} (to the server), ` +
      `ours ${us(ours.ping50)} (bridge, WebSocket and gateway only)`);
    console.log(`a call beyond its ping, p50: direct ${us(direct.p50 - direct.ping50)}, relays ` +
      `${us(relays.p50 - relays.ping50)}, ours ${us(ours.p50 - ours.ping50)} (the gateway's proxy, its ` +
      "upstream connection and the server)");
    console.log(`bridge peak resident memory:  ${(bridgePeak / 1024).toFixed(1)} MiB (goal: under ${GOAL_BRIDGE_MIB} MiB)`);
    checkGoal(bridgePeak < GOAL_BRIDGE_MIB * 1024,
      `the bridge's peak resident memory was ${(bridgePeak / 1024).toFixed(1)} MiB, not under ${GOAL_BRIDGE_MIB} MiB`);
    console.log(`gateway peak resident memory: ${(gatewayPeakOne / 1024).toFixed(1)} MiB (one connection)`);

    for (const p of paths) await p.close();
    paths.length = 0;

    const many = await concurrentBridges(gateway);
    console.log(`${CONCURRENT} bridges at once, ${CONCURRENT_CALLS} calls each over Streamable HTTP upstream: ` +
      `${many.errors} errors, ${many.elapsed.toFixed(0)} ms, p50 ${us(many.p50)}, p99 ${us(many.p99)}, ` +
      `gateway peak ${(many.gatewayPeak / 1024).toFixed(1)} MiB`);
    if (many.errors) {
      console.error(`${many.errors} of the concurrent calls failed`);
      process.exitCode = 1;
    }
    await waitFor(() => descendants(gateway.process.pid).length === 0, 15000, "the upstream servers to end");
  } finally {
    for (const p of paths) await p.close().catch(() => {});
    if (gateway) await stopProcess(gateway.process);
    await stopProcess(http.process);
    fs.rmSync(dataDir, { recursive: true, force: true });
    await sleep(0);
  }
}

await main();
