// The desktop program under test: a virtual display, the program started on
// a temporary HOME with WebKit's inspector server on, and WebKit's WebDriver
// attached to it, so that a test drives the program's own window and page.
import { spawn, execFileSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";
import { after, before } from "node:test";
import zlib from "node:zlib";

import {
  DEADLINE_MS, binaryDir, descendants, endsWithThisProcess, freePort, sleep, stopProcess, tempDir, waitFor,
} from "./harness.mjs";

export const quillmeshPath = path.join(binaryDir, "bin", "quillmesh");
export const standinPath = path.join(binaryDir, "tests", "quillmesh_standin");
// The program as make dev builds it: its window loads http://localhost:1420/.
export const developmentPath = path.join(binaryDir, "tests", "quillmesh_dev");
export const localServer = "http://127.0.0.1:11111";

// Xvfb on a display number it picks itself: { display, process }.
export async function startDisplay() {
  const child = endsWithThisProcess(spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1400x1100x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  }));
  let number = "";
  child.stdio[3].on("data", (d) => (number += d));
  await waitFor(() => number.includes("\n") || child.exitCode !== null, DEADLINE_MS, "Xvfb");
  if (child.exitCode !== null) throw new Error("Xvfb did not start");
  return { display: `:${number.trim()}`, process: child };
}

// A HOME with the system's default handler for web addresses replaced by a
// script that appends each address it is given to `opened` (one per line).
// `inMemory`: on /dev/shm where there is one, for a storage filled with
// thousands of records (each commit is synced to disk otherwise); the
// caller removes it.
export function makeHome({ inMemory = false } = {}) {
  const home = inMemory && fs.existsSync("/dev/shm")
    ? fs.mkdtempSync(path.join("/dev/shm", "qm-desktop-"))
    : tempDir("qm-desktop-");
  const opened = path.join(home, "opened.txt");
  const opener = path.join(home, "opener.sh");
  fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  const applications = path.join(home, ".local", "share", "applications");
  fs.mkdirSync(applications, { recursive: true });
  fs.writeFileSync(path.join(applications, "qm-test-opener.desktop"),
    "[Desktop Entry]\nType=Application\nName=Test opener\nNoDisplay=true\n" +
    `Exec=${opener} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n`);
  fs.mkdirSync(path.join(home, ".config"), { recursive: true });
  fs.writeFileSync(path.join(home, ".config", "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=qm-test-opener.desktop\n" +
    "x-scheme-handler/https=qm-test-opener.desktop\nx-scheme-handler/mailto=qm-test-opener.desktop\n");
  return {
    home,
    dataDir: path.join(home, ".local", "share", "com.quillmesh.app"),
    opened: () => (fs.existsSync(opened) ? fs.readFileSync(opened, "utf8").split("\n").filter(Boolean) : []),
  };
}

// The environment of the program: the HOME, the display, and WebKit's own
// test settings (its inspector server, for the WebDriver).
export function programEnv(home, display, inspectorPort) {
  const env = { ...process.env, HOME: home, DISPLAY: display, NO_AT_BRIDGE: "1" };
  for (const name of ["XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"]) {
    delete env[name];
  }
  if (inspectorPort) env.WEBKIT_INSPECTOR_SERVER = `127.0.0.1:${inspectorPort}`;
  return env;
}

// Starts the program with `args`: { process, stderr(), exited }.
export function startProgram(binary, env, args = []) {
  const child = endsWithThisProcess(spawn(binary, args, { env, stdio: ["ignore", "ignore", "pipe"] }));
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = once(child, "exit").then(([status, signal]) => ({ status, signal }));
  return { process: child, stderr: () => stderr, exited };
}

// One WebDriver session on a running program.
export class Driver {
  static async attach(inspectorPort) {
    const port = await freePort();
    const process = endsWithThisProcess(spawn("WebKitWebDriver", [`--port=${port}`, `--target=127.0.0.1:${inspectorPort}`], {
      stdio: ["ignore", "ignore", "pipe"],
    }));
    const driver = new Driver(port, process);
    await waitFor(async () => {
      try {
        const answer = await driver.request("POST", "/session", { capabilities: { alwaysMatch: {} } });
        driver.session = answer.sessionId;
        return true;
      } catch {
        return false;
      }
    }, DEADLINE_MS, "a WebDriver session");
    return driver;
  }

  constructor(port, process) {
    this.base = `http://127.0.0.1:${port}`;
    this.process = process;
  }

  async request(method, route, body) {
    const response = await fetch(this.base + route, {
      method,
      headers: body ? { "Content-Type": "application/json" } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const json = await response.json();
    if (!response.ok) throw new Error(`${method} ${route}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  command(method, route, body) {
    return this.request(method, `/session/${this.session}${route}`, body);
  }

  execute(script, args = []) {
    return this.command("POST", "/execute/sync", { script, args });
  }

  executeAsync(script, args = []) {
    return this.command("POST", "/execute/async", { script, args });
  }

  // The page's call: { ok: value } (the answer's JSON text, parsed) or
  // { err: text }; an answer that is not JSON text is an err.
  invoke(name, args) {
    return this.executeAsync(
      "const [name, args, done] = arguments;" +
      "window.__QUILLMESH_IPC__.invoke(name, args ?? undefined).then(" +
      "(text) => { try { done(typeof text === 'string' ? { ok: JSON.parse(text) } : { err: 'not JSON text: ' + typeof text }); }" +
      " catch (error) { done({ err: 'not JSON text: ' + error.message }); } }, (error) => done({ err: error }));",
      [name, args ?? null]);
  }

  async screenshot() {
    return Buffer.from(await this.command("GET", "/screenshot"), "base64");
  }

  url() {
    return this.command("GET", "/url");
  }

  // Closes the window (the program ends).
  closeWindow() {
    return this.command("DELETE", "/window").catch(() => {});
  }

  async stop() {
    await stopProcess(this.process, 2000);
  }
}

// The program up with its window and a WebDriver session on it; `args` and
// `env` (added to programEnv's) go to the program.
export async function startWindow(binary, home, display, { args = [], env = {} } = {}) {
  const inspectorPort = await freePort();
  const program = startProgram(binary, { ...programEnv(home, display, inspectorPort), ...env }, args);
  const driver = await Driver.attach(inspectorPort);
  return { program, driver };
}

// Runs `body` against the open `window` (startWindow's). The program ending
// meanwhile, or `body` not done within `deadlineMs`, fails at once with
// what happened, instead of leaving the driver waiting; `window.stopHard`
// then says that the window is to be stopped hard (SIGKILL).
export async function whileAlive(window, body, deadlineMs = 150_000) {
  let finished = false;
  let timer;
  const ended = window.program.exited.then(({ status, signal }) => {
    if (finished) return;
    throw new Error(`the program ended (${signal ?? `status ${status}`}) while the test drove it: ${window.program.stderr().slice(-2000)}`);
  });
  const stuck = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`the window answered nothing for ${deadlineMs} ms`)), deadlineMs);
  });
  ended.catch(() => {});
  stuck.catch(() => {});
  try {
    return await Promise.race([body(), ended, stuck]);
  } catch (error) {
    window.stopHard = true;
    throw error;
  } finally {
    finished = true;
    clearTimeout(timer);
  }
}

/// For a test file whose tests drive one window at a time: a display started
/// before its tests, and after them the window left open closed (stopped
/// hard when `whileAlive` said so) and the display stopped. The answer holds
/// the display, and the window a test sets there as it starts one.
export function windowSession() {
  const session = { display: null, window: null };
  before(async () => {
    session.display = await startDisplay();
  });
  after(async () => {
    const { window } = session;
    if (window && window.program.process.exitCode === null) {
      if (window.stopHard) {
        window.program.process.kill("SIGKILL");
        await window.driver.stop();
      } else {
        await closeWindow(window);
      }
    }
    if (session.display) await stopProcess(session.display.process);
  });
  return session;
}

// Closes the window and waits for the program to end: its exit, and whether
// any of its child processes outlived it.
export async function closeWindow({ program, driver }) {
  const pid = program.process.pid;
  const children = descendants(pid);
  await driver.closeWindow();
  const timer = setTimeout(() => program.process.kill("SIGKILL"), DEADLINE_MS);
  const exit = await program.exited;
  clearTimeout(timer);
  await driver.stop();
  const survivors = await waitFor(async () => {
    const alive = children.filter((child) => fs.existsSync(`/proc/${child}`) && !isZombie(child));
    return alive.length === 0 ? [] : null;
  }, DEADLINE_MS, "the program's child processes to end").catch(() => children.filter((c) => fs.existsSync(`/proc/${c}`)));
  return { ...exit, survivors };
}

function isZombie(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) === "Z";
  } catch {
    return true;
  }
}

// The window of the display named `title`: { id, width, height }.
export function findWindow(display, title) {
  const tree = execFileSync("xwininfo", ["-root", "-tree"], { env: { ...process.env, DISPLAY: display } }).toString();
  for (const line of tree.split("\n")) {
    const match = /^\s*(0x[0-9a-f]+) "([^"]*)".*\s(\d+)x(\d+)\+-?\d+\+-?\d+/.exec(line);
    if (match && match[2] === title && Number(match[3]) > 100) {
      return { id: match[1], width: Number(match[3]), height: Number(match[4]) };
    }
  }
  return null;
}

export function windowProperty(display, id, name) {
  return execFileSync("xprop", ["-id", id, name], { env: { ...process.env, DISPLAY: display } }).toString();
}

// The pixels of an 8-bit RGB or RGBA PNG (what the WebDriver's screenshots are).
export function decodePng(buffer) {
  let offset = 8;
  let width = 0, height = 0, channels = 0;
  const data = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString("latin1", offset + 4, offset + 8);
    const body = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || (body[9] !== 2 && body[9] !== 6) || body[12] !== 0) throw new Error("unsupported PNG");
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === "IDAT") {
      data.push(body);
    }
    offset += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let value = line[x];
      if (filter === 1) value += a;
      else if (filter === 2) value += b;
      else if (filter === 3) value += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        value += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      pixels[y * stride + x] = value & 0xff;
    }
  }
  return { width, height, channels, pixels };
}

// How many different colours the image shows (a blank window shows one).
export function colourCount({ channels, pixels }) {
  const colours = new Set();
  for (let i = 0; i < pixels.length; i += channels) {
    colours.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
    if (colours.size > 1000) break;
  }
  return colours.size;
}

export { sleep, tempDir, waitFor };
