// Shared pieces of the end-to-end tests: our built programs, free ports, the
// gateway runner on a seeded database, real MCP servers and process checks.
import { spawn, execFileSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

export { Client, StdioClientTransport };

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, "../../..");
export const binaryDir = process.env.QM_BINARY_DIR ?? path.join(sourceDir, "build");
export const runnerPath = path.join(binaryDir, "bin", "qm_gateway_runner");
export const connectorPath = path.join(binaryDir, "bin", "qm_connector");
export const everythingScript = path.join(
  sourceDir, "tests", "node", "node_modules", "@modelcontextprotocol", "server-everything", "dist", "index.js");

// A loopback port on which nothing listens (bound, then released): for a
// connection that must be refused, and for programs of others that cannot
// report the port they bind. Servers of ours bind port 0 and report it.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function tempDir(prefix = "qm-e2e-") {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// How long a test waits for a process, a connection or a file to reach a
// state: long enough for a 2-core machine that is busy with other work. How
// fast it gets there is a benchmark's goal, not a test's.
export const DEADLINE_MS = 30_000;

// Polls `check` until it returns a truthy value; throws after `ms` (by default
// the shared deadline), saying how long it waited.
export async function waitFor(check, ms = DEADLINE_MS, what = "the condition") {
  const started = Date.now();
  const deadline = started + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (${Date.now() - started} ms)`);
    await sleep(25);
  }
}

// The same sequence of numbers in [0, 1) for the same seed (mulberry32).
export function seededRandom(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// --- processes ---------------------------------------------------------------

// The children bound below that still run, and whether the one exit handler is there.
const boundChildren = new Set();
let boundExit = false;

// Kills `child` (SIGKILL) if it still runs when this process exits: a test
// cut off by its time-out runs no clean-up of its own, and a program left
// behind would hold what the next tests need (the window's port 11111). The
// test runner ends a timed-out file with SIGTERM, which then exits through
// the exit handlers.
export function endsWithThisProcess(child) {
  if (!boundExit) {
    boundExit = true;
    if (process.listenerCount("SIGTERM") === 0) process.once("SIGTERM", () => process.exit(143));
    process.on("exit", () => {
      for (const bound of boundChildren) bound.kill("SIGKILL");
    });
  }
  boundChildren.add(child);
  child.once("exit", () => boundChildren.delete(child));
  return child;
}

export function isAlive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const state = stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3);
    return state !== "Z" && state !== "X";
  } catch {
    return false;
  }
}

// Living descendants of `pid` (zombies left out).
export function descendants(pid) {
  const children = new Map();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
    } catch {
      continue;
    }
    const rest = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (rest[0] === "Z" || rest[0] === "X") continue;
    const ppid = Number(rest[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const out = [];
  const stack = [pid];
  while (stack.length) {
    for (const child of children.get(stack.pop()) ?? []) {
      out.push(child);
      stack.push(child);
    }
  }
  return out;
}

// The name of a process (/proc's comm, cut to 15 characters), its parent and its command line; "", 0 and "" once
// it is gone.
export function processName(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
}

export function parentPid(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
  } catch {
    return 0;
  }
}

export function commandLine(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").join(" ").trim();
  } catch {
    return "";
  }
}

// Peak resident memory of a living process in KiB (VmHWM).
export function peakRssKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const match = /VmHWM:\s+(\d+) kB/.exec(status);
  return match ? Number(match[1]) : NaN;
}

// Resident memory of a process in KiB (VmRSS); 0 once it has ended.
export function rssKiB(pid) {
  try {
    const match = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

// Kills what a test left behind (processes that outlived what should have ended them).
export function killStrays(pids) {
  for (const pid of pids) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // gone
    }
  }
}

// Ends a child process: SIGTERM, then SIGKILL after `graceMs`; waits for its exit.
export async function stopProcess(child, graceMs = DEADLINE_MS) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, "exit");
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), graceMs);
  await exited;
  clearTimeout(timer);
}

// Runs a program to its end: { status, stdout, stderr }; killed after `timeoutMs`.
export async function runProgram(file, args, { input, timeoutMs = DEADLINE_MS, env } = {}) {
  const child = endsWithThisProcess(spawn(file, args, { stdio: ["pipe", "pipe", "pipe"], env: env ?? process.env }));
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (d) => (stdout += d));
  child.stderr.on("data", (d) => (stderr += d));
  // A program may end before it has read its input: that is not the test's failure.
  child.stdin.on("error", () => {});
  if (input !== undefined) child.stdin.end(input);
  const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
  const [status, signal] = await once(child, "exit");
  clearTimeout(timer);
  return { status, signal, stdout, stderr };
}

// --- MCP servers -----------------------------------------------------------

export function everythingStdioCommand() {
  return `node '${everythingScript}' stdio`;
}

// server-everything over Streamable HTTP on a free port: { url, process }.
// It ends with this process, as every program a test starts.
export async function startEverythingHttp() {
  const port = await freePort();
  const child = endsWithThisProcess(spawn(process.execPath, [everythingScript, "streamableHttp"], {
    env: { ...process.env, PORT: String(port) },
    stdio: ["ignore", "ignore", "pipe"],
  }));
  let log = "";
  child.stderr.on("data", (d) => (log += d));
  await waitFor(() => log.includes("listening on port") || child.exitCode !== null, DEADLINE_MS, "server-everything HTTP");
  if (child.exitCode !== null) throw new Error(`server-everything HTTP did not start: ${log}`);
  return { url: `http://127.0.0.1:${port}/mcp`, process: child };
}

async function listAll(client, method, key) {
  const items = [];
  let cursor;
  do {
    const page = await client[method](cursor ? { cursor } : undefined);
    items.push(...page[key]);
    cursor = page.nextCursor;
  } while (cursor);
  return items;
}

// What discovery stores for a server: its four lists and capabilities.
export async function discover(transport) {
  const client = new Client({ name: "qm-e2e-discovery", version: "0.1.0" });
  await client.connect(transport);
  try {
    const capabilities = client.getServerCapabilities() ?? {};
    return {
      tools: capabilities.tools ? await listAll(client, "listTools", "tools") : [],
      prompts: capabilities.prompts ? await listAll(client, "listPrompts", "prompts") : [],
      resources: capabilities.resources ? await listAll(client, "listResources", "resources") : [],
      resourceTemplates: capabilities.resources
        ? await listAll(client, "listResourceTemplates", "resourceTemplates") : [],
      capabilities,
    };
  } finally {
    await client.close();
  }
}

export function discoverStdio() {
  return discover(new StdioClientTransport({
    command: process.execPath, args: [everythingScript, "stdio"], stderr: "ignore" }));
}

export function discoverHttp(url) {
  return discover(new StreamableHTTPClientTransport(new URL(url)));
}

// --- the gateway -------------------------------------------------------------

const sqlText = (value) => (value === null || value === undefined ? "NULL" : `'${String(value).replaceAll("'", "''")}'`);

// Creates the database in `dataDir` and stores the servers, clients and associations given.
export function seedDatabase(dataDir, { servers = [], clients = [] }) {
  execFileSync(runnerPath, ["--data-dir", dataDir, "--init-only"], { stdio: "pipe" });
  const statements = ["BEGIN;"];
  for (const s of servers) {
    statements.push(
      "INSERT INTO servers (id, name, transport, command, env, url, description, discovered) VALUES (" +
        [s.id, s.name ?? s.id, s.transport, s.command, s.env ? JSON.stringify(s.env) : null, s.url, s.description,
          s.discovered ? JSON.stringify(s.discovered) : null].map(sqlText).join(", ") + ");");
  }
  for (const c of clients) {
    statements.push(`INSERT INTO clients (id, name, config_path) VALUES (${sqlText(c.id)}, ${sqlText(c.id)}, ` +
      `${sqlText(path.join(dataDir, `${c.id}.json`))});`);
    for (const serverId of c.servers) {
      statements.push(`INSERT INTO client_servers (client_id, server_id) VALUES (${sqlText(c.id)}, ${sqlText(serverId)});`);
    }
  }
  statements.push("COMMIT;");
  execFileSync("sqlite3", [path.join(dataDir, "database", "gateway.db")], { input: statements.join("\n") });
}

// qm_gateway_runner serving on the port the system picks (or `port`), once it
// says it listens: { port, process, wsUrl, log() }; when it does not start,
// the runner is stopped and the failure thrown. `env` replaces the
// runner's environment (the default is this process's).
export async function startGateway(dataDir, { env, port: chosenPort, runner } = {}) {
  const child = endsWithThisProcess(spawn(runner ?? runnerPath, ["--data-dir", dataDir, "--port", String(chosenPort ?? 0)], {
    stdio: ["ignore", "pipe", "pipe"],
    env: env ?? process.env,
  }));
  let log = "";
  child.stdout.on("data", (d) => (log += d));
  child.stderr.on("data", (d) => (log += d));
  let listening;
  try {
    listening = await waitFor(() => {
      if (child.exitCode !== null) throw new Error(`the gateway runner exited: ${log}`);
      // The runner lives on without its server, as the desktop program does.
      if (log.includes("Error starting gateway")) throw new Error(`the gateway did not start: ${log}`);
      return /Listening on 127\.0\.0\.1:(\d+)/.exec(log);
    }, DEADLINE_MS, "the gateway");
  } catch (error) {
    // A runner left behind would keep the test's process alive to its time-out.
    await stopProcess(child);
    throw error;
  }
  const port = Number(listening[1]);
  return { port, process: child, wsUrl: `ws://127.0.0.1:${port}/ws`, log: () => log };
}

// The port a test server of ours reports once it listens ("listening on N").
export async function reportedPort(child, what) {
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  const found = await waitFor(() => {
    if (child.exitCode !== null) throw new Error(`${what} exited`);
    return /listening on (\d+)/.exec(out);
  }, DEADLINE_MS, what);
  return Number(found[1]);
}

// An SDK client that starts qm_connector as a client application would.
export async function connectThroughBridge(gateway, clientId, onNotification) {
  const transport = new StdioClientTransport({
    command: connectorPath,
    args: ["--client-id", clientId, "--ws-url", gateway.wsUrl],
    stderr: "pipe",
  });
  const client = new Client({ name: "qm-e2e", version: "0.1.0" });
  if (onNotification) client.fallbackNotificationHandler = async (n) => onNotification(n);
  await client.connect(transport);
  return { client, transport, pid: transport.pid };
}

export const scriptedServerScript = path.join(sourceDir, "tests", "node", "gateway_proxy", "scripted_server.mjs");

export function scriptedServerCommand() {
  return `node '${scriptedServerScript}'`;
}

// A small stdio server slow to answer initialize (tests/e2e/slow_server.cpp):
// `slowServerCommand(name, delayMs)` starts one named `name` that answers
// after `delayMs` milliseconds, or never when it is null.
export const slowServerPath = path.join(binaryDir, "tests", "slow_server");

export function slowServerCommand(name, delayMs) {
  return `'${slowServerPath}' ${name} ${delayMs ?? "never"}`;
}

// The direct children of a living process, zombies among them (as the
// kernel lists them for each of its threads).
export function childrenOf(pid) {
  const out = [];
  for (const thread of fs.readdirSync(`/proc/${pid}/task`)) {
    let text = "";
    try {
      text = fs.readFileSync(`/proc/${pid}/task/${thread}/children`, "utf8");
    } catch {
      continue;  // the thread ended meanwhile
    }
    out.push(...text.split(" ").filter(Boolean).map(Number));
  }
  return out;
}

// Living processes anywhere whose command line holds `text`.
export function processesNamed(text) {
  const out = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readFileSync(`/proc/${name}/cmdline`, "utf8").includes(text) && isAlive(Number(name))) out.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// A stdio server that never answers and, once it is up, reports the
// descriptors it holds (tests/e2e/mute_server.cpp). `listenForMuteServer`
// opens the socket it reports to: `env` goes to the server's record, and
// `report` resolves to the first report, { pid, fds }.
export const muteServerPath = path.join(binaryDir, "tests", "mute_server");

export async function listenForMuteServer(dir, ms = DEADLINE_MS) {
  const socketPath = path.join(dir, "mute-server.sock");
  const server = net.createServer();
  let timer;
  const report = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for the mute server's report (${ms} ms)`)), ms);
    server.once("connection", (socket) => {
      let text = "";
      socket.setEncoding("utf8");
      socket.on("data", (chunk) => { text += chunk; });
      socket.on("error", reject);
      socket.on("end", () => {
        try {
          resolve(JSON.parse(text));
        } catch (error) {
          reject(new Error(`the mute server's report is not JSON: ${JSON.stringify(text)} (${error.message})`));
        }
      });
    });
  }).finally(() => clearTimeout(timer));
  // Awaited by the test; a failure before then is not an unhandled one.
  report.catch(() => {});
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(socketPath, resolve);
  });
  return {
    command: `exec '${muteServerPath}'`,
    env: { MUTE_SERVER_REPORT: socketPath },
    report,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

// The descriptors a living process holds: [{ fd, flags }], `flags` as octal text of /proc's fdinfo.
export function openDescriptors(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).map(Number).sort((a, b) => a - b).map((fd) => {
    let flags = "";
    try {
      flags = /flags:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/fdinfo/${fd}`, "utf8"))?.[1] ?? "";
    } catch {
      // gone meanwhile
    }
    return { fd, flags };
  });
}

// O_CLOEXEC as fdinfo shows it (octal 02000000).
export const O_CLOEXEC = 0o2000000;
