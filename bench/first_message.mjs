// The first message of a bridge connection with six stdio servers: the
// gateway connects a connection's servers at once, so the answer should come
// about when the slowest server alone would be up. Measured side by side:
//   alone    the SDK client starting each server itself and completing the
//            handshake (the slowest of the six is the reference);
//   ours     the SDK client through qm_connector and the gateway, from the
//            bridge's start to the answer to initialize (every server tried).
//
//   node bench/first_message.mjs [rounds, default 5]
// Exits non-zero when the ratio misses its goal.
// QM_BINARY_DIR names the build folder holding bin/qm_gateway_runner and bin/qm_connector.
import fs from "node:fs";
import { performance } from "node:perf_hooks";

import {
  Client, StdioClientTransport, connectThroughBridge, discoverStdio, everythingStdioCommand, scriptedServerCommand,
  seedDatabase, startGateway, stopProcess, tempDir,
} from "../tests/node/e2e/harness.mjs";
import { checkGoal } from "./goal.mjs";

const ROUNDS = Number(process.argv[2] ?? 5);
// The first message may take at most this many times the slowest server's start-up alone.
const GOAL_RATIO = 1.3;

// Six servers of different start-up times, the slowest waiting 0.8 s before it starts.
const servers = [
  { id: "s1-everything", command: everythingStdioCommand() },
  { id: "s2-scripted", command: scriptedServerCommand() },
  { id: "s3-everything", command: everythingStdioCommand() },
  { id: "s4-slow", command: `sleep 0.8; exec ${scriptedServerCommand()}` },
  { id: "s5-scripted", command: scriptedServerCommand() },
  { id: "s6-everything", command: everythingStdioCommand() },
];

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${value.toFixed(0).padStart(6)} ms`;

async function startAlone(command) {
  const client = new Client({ name: "bench-alone", version: "1" });
  const started = performance.now();
  await client.connect(new StdioClientTransport({ command: "/bin/sh", args: ["-c", command], stderr: "ignore" }));
  const elapsed = performance.now() - started;
  await client.close();
  return elapsed;
}

const dataDir = tempDir("qm-bench-first-");
try {
  const items = await discoverStdio();
  seedDatabase(dataDir, {
    servers: servers.map((s) => ({ id: s.id, transport: "stdio", command: s.command, discovered: items })),
    clients: [{ id: "bench-six", servers: servers.map((s) => s.id) }],
  });
  const gateway = await startGateway(dataDir);
  try {
    const alone = Object.fromEntries(servers.map((s) => [s.id, []]));
    const ours = [];
    for (let round = 0; round < ROUNDS; round++) {
      for (const s of servers) alone[s.id].push(await startAlone(s.command));
      const started = performance.now();
      const { client } = await connectThroughBridge(gateway, "bench-six");
      ours.push(performance.now() - started);
      await client.close();
    }
    console.log(`first message with ${servers.length} stdio servers, median of ${ROUNDS} rounds`);
    for (const s of servers) console.log(`  alone ${s.id.padEnd(14)} ${ms(median(alone[s.id]))}`);
    const slowest = Math.max(...servers.map((s) => median(alone[s.id])));
    const sum = servers.reduce((total, s) => total + median(alone[s.id]), 0);
    const ratio = median(ours) / slowest;
    console.log(`  ours  (bridge start to initialize answered) ${ms(median(ours))}`);
    console.log(`  ratio ours / slowest alone: ${ratio.toFixed(2)}  (goal: within ${GOAL_RATIO}; ` +
      `connecting one by one would take about the sum, ${ms(sum).trim()})`);
    checkGoal(ratio <= GOAL_RATIO, `the first message took ${ratio.toFixed(2)} times the slowest server's ` +
      `start-up alone (${ms(median(ours)).trim()} against ${ms(slowest).trim()}), more than ${GOAL_RATIO}`);
  } finally {
    await stopProcess(gateway.process);
  }
} finally {
  fs.rmSync(dataDir, { recursive: true, force: true });
}
