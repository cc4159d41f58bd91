// How soon a connection's stdio servers end with what held them, beside the
// machine's floor measured in the same run:
//   bridges  twenty bridges killed at seeded moments while they wait for
//            their initialize answer (sixteen servers each, some slow to
//            answer, some never): from the last bridge's kill to the last
//            server's end;
//   gateway  the gateway killed with -9 while its servers run: ten that
//            outlive the end of their input (two busy with a hung call), one
//            behind a shell that waits for it and spins, one behind a wrapper
//            that started it as its child, one that a launcher started and
//            left: from the kill to the last process of those trees gone;
//   floor    the same kinds of process started here and killed with a signal:
//            from the kill to the last one seen gone, polled the same way.
// Goal: each ends within 1 s, counted above the floor (which a loaded machine
// raises as well). The tests wait for the same ends with the shared deadline.
//
//   node bench/lifecycle.mjs [rounds, default 5]
// QM_BENCH_SEED repeats the kill moments of a run. Exits non-zero when a goal
// is missed. QM_BINARY_DIR names the build folder (bin/qm_gateway_runner,
// bin/qm_connector, tests/slow_server).
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";
import { performance } from "node:perf_hooks";

import {
  DEADLINE_MS, childrenOf, commandLine, connectThroughBridge, connectorPath, descendants, isAlive, killStrays,
  processName, processesNamed, scriptedServerCommand, scriptedServerScript, seedDatabase, seededRandom,
  slowServerCommand, sleep, sourceDir, startGateway, stopProcess, tempDir, waitFor,
} from "../tests/node/e2e/harness.mjs";
import { checkGoal } from "./goal.mjs";

const ROUNDS = Number(process.argv[2] ?? 5);
const GOAL_MS = 1000;
const seed = Number(process.env.QM_BENCH_SEED ?? Math.floor(Math.random() * 2 ** 31));

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${value.toFixed(0)} ms`;
const e2e = path.join(sourceDir, "tests", "node", "e2e");
const tool = (name) => ({ name, inputSchema: { type: "object" } });
const scripted = (tools) => ({
  tools: tools.map(tool), prompts: [], resources: [], resourceTemplates: [], capabilities: { tools: { listChanged: true } },
});

// Milliseconds from `since` until `done()` holds, polled every 2 ms (bounded by the tests' deadline).
async function until(done, since, what) {
  const deadline = since + DEADLINE_MS;
  while (!done()) {
    if (performance.now() > deadline) throw new Error(`${what}: not within ${DEADLINE_MS} ms`);
    await sleep(2);
  }
  return performance.now() - since;
}

// The floor: `count` processes of `command` started here, killed with
// `signal` once all run, timed from the kill to the last one gone.
async function floor(command, count, signal) {
  const children = Array.from({ length: count }, () =>
    spawn("/bin/sh", ["-c", `exec ${command}`], { stdio: ["pipe", "ignore", "ignore"] }));
  await waitFor(() => children.every((child) => processName(child.pid) !== "sh"), DEADLINE_MS, "the floor's processes");
  const killed = performance.now();
  for (const child of children) child.kill(signal);
  const took = await until(() => children.every((child) => !isAlive(child.pid)), killed, "the floor");
  await Promise.all(children.map((child) => (child.exitCode === null && child.signalCode === null ? once(child, "exit") : null)));
  return took;
}

// Twenty bridges killed while they wait for their initialize answer.
async function bridgesRound(random) {
  const tag = `bench-doomed-${randomUUID()}`;
  const delays = [0, 0, 400, null];
  const servers = Array.from({ length: 16 }, (_, i) => ({
    id: `server-${i}`, transport: "stdio", command: slowServerCommand(`${tag}-${i}`, delays[i % delays.length]),
  }));
  const initialize = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize",
    params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "1" } } });
  const dataDir = tempDir("qm-bench-lifecycle-");
  seedDatabase(dataDir, { servers, clients: [{ id: "doomed", servers: servers.map((s) => s.id) }] });
  const gateway = await startGateway(dataDir);
  try {
    const before = childrenOf(gateway.process.pid).length;
    let lastKill = 0;
    await Promise.all(Array.from({ length: 20 }, () => {
      const bridge = spawn(connectorPath, ["--client-id", "doomed", "--ws-url", gateway.wsUrl],
        { stdio: ["pipe", "ignore", "ignore"] });
      bridge.stdin.on("error", () => {});
      bridge.stdin.write(`${initialize}\n`);
      setTimeout(() => {
        lastKill = performance.now();
        bridge.kill("SIGKILL");
      }, Math.floor(random() * 1500));
      return once(bridge, "exit");
    }));
    return await until(() => childrenOf(gateway.process.pid).length === before && processesNamed(tag).length === 0,
      lastKill, "every server to end with its bridge");
  } finally {
    killStrays(processesNamed(tag));
    await stopProcess(gateway.process);
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
}

// The gateway killed with -9 while its servers and their trees run.
async function gatewayRound() {
  const dataDir = tempDir("qm-bench-lifecycle-");
  const busyEvents = path.join(dataDir, "busy-events.txt");
  const ids = Array.from({ length: 10 }, (_, i) => `keeper-${i}`);
  const keepAlive = { SCRIPTED_KEEP_ALIVE: "1" };
  seedDatabase(dataDir, {
    servers: [
      ...ids.map((id) => ({ id, transport: "stdio", command: scriptedServerCommand(), env: keepAlive,
        discovered: scripted(["hang"]) })),
      { id: "behind-a-shell", transport: "stdio", command: `python3 '${path.join(e2e, "busy_server.py")}'; true`,
        env: { BUSY_EVENTS: busyEvents }, discovered: scripted(["spin"]) },
      { id: "behind-a-wrapper", transport: "stdio",
        command: `node '${path.join(e2e, "forking_wrapper.mjs")}' node '${scriptedServerScript}'`, env: keepAlive,
        discovered: scripted(["hang"]) },
      { id: "left-by-a-launcher", transport: "stdio",
        command: `node '${path.join(e2e, "leaving_launcher.mjs")}' node '${scriptedServerScript}'`, env: keepAlive,
        discovered: scripted(["hang"]) },
    ],
    clients: [{ id: "first-five", servers: ids.slice(0, 5) }, { id: "last-five", servers: ids.slice(5) },
      { id: "trees", servers: ["behind-a-shell", "behind-a-wrapper", "left-by-a-launcher"] }],
  });
  const gateway = await startGateway(dataDir);
  const clients = [];
  let found = [];
  try {
    for (const id of ["first-five", "last-five", "trees"]) clients.push((await connectThroughBridge(gateway, id)).client);
    for (const client of clients.slice(0, 2)) client.callTool({ name: "hang" }, undefined, { timeout: 120000 }).catch(() => {});
    clients[2].callTool({ name: "spin" }, undefined, { timeout: 120000 }).catch(() => {});
    // Every server up (the ten, the wrapper's and the launcher's), the one behind the shell spinning.
    found = await waitFor(() => {
      const now = descendants(gateway.process.pid);
      const servers = now.filter((pid) => commandLine(pid).startsWith(`node ${scriptedServerScript}`));
      const spinning = fs.existsSync(busyEvents) && Number(fs.readFileSync(busyEvents, "utf8"));
      return servers.length === 12 && spinning && now.includes(spinning) && now;
    }, DEADLINE_MS, "every server and tree");
    const killed = performance.now();
    gateway.process.kill("SIGKILL");
    return await until(() => !isAlive(gateway.process.pid) && found.every((pid) => !isAlive(pid)), killed,
      "every tree to end with the gateway");
  } finally {
    killStrays(found);
    for (const client of clients) await client.close().catch(() => {});
    await stopProcess(gateway.process);
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
}

const random = seededRandom(seed);
const figures = { bridges: [], bridgesFloor: [], gateway: [], gatewayFloor: [] };
for (let round = 0; round < ROUNDS; round++) {
  figures.bridgesFloor.push(await floor(slowServerCommand("bench-floor", null), 16, "SIGTERM"));
  figures.bridges.push(await bridgesRound(random));
  figures.gatewayFloor.push(await floor(scriptedServerCommand(), 13, "SIGKILL"));
  figures.gateway.push(await gatewayRound());
}

console.log(`servers ending with what held them, median of ${ROUNDS} rounds (seed ${seed}: QM_BENCH_SEED=${seed} repeats it)`);
const parts = [
  ["bridges", "every server ends with its bridge (20 bridges killed, 16 servers each)", "16 slow servers ended by SIGTERM"],
  ["gateway", "every server and tree ends with the gateway (killed with -9)", "13 node servers ended by SIGKILL"],
];
for (const [key, what, floorWhat] of parts) {
  const ours = median(figures[key]);
  const bare = median(figures[`${key}Floor`]);
  const above = ours - bare;
  console.log(`  ${what}: ${ms(ours)} (slowest round ${ms(Math.max(...figures[key]))}); ` +
    `floor (${floorWhat}) ${ms(bare)}; above the floor ${ms(above)} (goal: within ${ms(GOAL_MS)})`);
  checkGoal(above <= GOAL_MS, `${what}: ${ms(above)} above the floor, more than ${ms(GOAL_MS)}`);
}
