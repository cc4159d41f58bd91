// Pieces shared by the latency benchmarks: the call they time, the relays path,
// a batch of clients calling at once, a process's processor time, and the
// conditions they run under (busy loops, processors pinned).
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import { performance } from "node:perf_hooks";

import {
  Client, StdioClientTransport, everythingScript, freePort, stopProcess, waitFor,
} from "../tests/node/e2e/harness.mjs";

export const echo = (client, i) => client.callTool({ name: "echo", arguments: { message: `m${i}` } });

// Times `count` echo calls of `path.client` one after another, into `path.samples` (ms).
export async function timeEchoes(path, count) {
  for (let i = 0; i < count; i++) {
    const start = performance.now();
    await echo(path.client, i);
    path.samples.push(performance.now() - start);
  }
}

// Pins this process and every thread of it to `cpus` (a taskset list); the
// processes it starts afterwards inherit it.
export function pin(cpus) {
  execFileSync("taskset", ["-a", "-p", "-c", cpus, String(process.pid)], { stdio: "ignore" });
}

// The processors this process may run on, as a taskset list.
export function affinity() {
  const out = execFileSync("taskset", ["-c", "-p", String(process.pid)], { encoding: "utf8" });
  return out.slice(out.lastIndexOf(":") + 1).trim();
}

export function startBusyLoops(count) {
  return Array.from({ length: count }, () =>
    spawn(process.execPath, ["-e", "for (;;) {}"], { stdio: "ignore" }));
}

export function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function portIsFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once("error", () => resolve(false));
    server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
  });
}

// Two bare byte relays with our hops: `socat - TCP:…` as the client's server,
// `socat TCP-LISTEN:… EXEC:<server>` beyond it.
export async function relayPath() {
  const port = await freePort();
  const listener = spawn("socat", [`TCP-LISTEN:${port},bind=127.0.0.1,reuseaddr`,
    `EXEC:${process.execPath} ${everythingScript} stdio`], { stdio: ["ignore", "ignore", "ignore"] });
  // The listener is up once its port is taken.
  await waitFor(async () => !(await portIsFree(port)), 10000, "the socat listener");
  const client = new Client({ name: "bench-relay", version: "1" });
  const transport = new StdioClientTransport({ command: "socat", args: ["-", `TCP:127.0.0.1:${port}`],
    stderr: "ignore" });
  await client.connect(transport);
  return {
    // The relay the client started, and the listener, which relays its one connection itself.
    name: "relays", client, clientPid: transport.pid, listenerPid: listener.pid,
    close: async () => {
      await client.close();
      await stopProcess(listener);
    },
  };
}

// Every client makes `calls` echo calls, all clients at once: the failed
// calls and the time of each call (ms), unsorted, all of them (`samples`)
// and apart, each client's first call (`first`) and the calls after it
// (`later`); `firstCalls` holds when each client's first call was sent and
// answered (ms since the epoch).
export async function echoSamples(clients, calls) {
  let errors = 0;
  const first = [];
  const later = [];
  const firstCalls = [];
  await Promise.all(clients.map(async (client) => {
    for (let i = 0; i < calls; i++) {
      const t = performance.now();
      try {
        const result = await client.callTool({ name: "echo", arguments: { message: `c${i}` } });
        if (result.content?.[0]?.text !== `Echo: c${i}`) errors++;
      } catch {
        errors++;
      }
      const elapsed = performance.now() - t;
      if (i === 0) {
        first.push(elapsed);
        firstCalls.push({ sent: performance.timeOrigin + t, answered: performance.timeOrigin + t + elapsed });
      } else {
        later.push(elapsed);
      }
    }
  }));
  return { errors, samples: [...first, ...later], first, later, firstCalls };
}

// The figures of calls made at once: failed calls, elapsed time, p50 and p99.
export function callFigures(errors, samples, elapsed) {
  const sorted = [...samples].sort((a, b) => a - b);
  return { errors, elapsed, p50: percentile(sorted, 50), p99: percentile(sorted, 99) };
}

export async function callAtOnce(clients, calls) {
  const start = performance.now();
  const { errors, samples } = await echoSamples(clients, calls);
  return callFigures(errors, samples, performance.now() - start);
}

// Processor time of all of a process's threads so far, in µs, from the
// scheduler's own accounting (finer than the clock ticks of /proc/PID/stat).
export function processorTimeUs(pid) {
  let ns = 0;
  for (const thread of fs.readdirSync(`/proc/${pid}/task`)) {
    ns += Number(fs.readFileSync(`/proc/${pid}/task/${thread}/schedstat`, "utf8").split(" ")[0]);
  }
  return ns / 1000;
}
