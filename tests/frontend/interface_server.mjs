// Serves the built interface the way the desktop shell does (its files, the
// production content security policy with a script-src of 'self' and the
// hashes of the page's inline scripts) and stands in for the shell's call
// channel: the app facility's version, the shell facility's open (with its
// address rule), and every program command forwarded to a backend program
// that speaks the command tool's line protocol.
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import readline from "node:readline";

import { DEADLINE_MS, endsWithThisProcess } from "../node/e2e/harness.mjs";

export const productionPolicy = {
  "base-uri": "'none'",
  "connect-src": "ipc: http://ipc.localhost",
  "default-src": "'self'",
  "frame-ancestors": "'none'",
  "img-src": "'self' asset: http://asset.localhost data:",
  "object-src": "'none'",
  "style-src": "'self' 'unsafe-inline'",
};

export const appVersion = "0.0.39";
const openRule = /^((mailto:\w+)|(tel:\w+)|(https?:\/\/\w+)).+/;

const mediaTypes = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".json": "application/json",
};

/// The hash-sources of a page's inline scripts, as the shell computes them.
export function inlineScriptHashes(html) {
  const hashes = [];
  for (const match of html.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/gi)) {
    if (match[1].length === 0) continue;
    hashes.push(`'sha256-${createHash("sha256").update(match[1], "utf8").digest("base64")}'`);
  }
  return hashes;
}

export function policyFor(html) {
  const directives = { ...productionPolicy, "script-src": ["'self'", ...inlineScriptHashes(html)].join(" ") };
  return Object.entries(directives)
    .map(([name, value]) => `${name} ${value}`)
    .join("; ");
}

/// A backend program speaking one JSON request per line and one answer line
/// per request. Requests are sent one at a time, so answers pair with them
/// whatever order the program would otherwise answer in.
export class LineBackend {
  constructor(argv, { env, cwd } = {}) {
    this.child = endsWithThisProcess(spawn(argv[0], argv.slice(1), { env, cwd, stdio: ["pipe", "pipe", "pipe"] }));
    this.stderr = "";
    this.child.stderr.on("data", (chunk) => {
      this.stderr = (this.stderr + chunk).slice(-20_000);
    });
    this.waiting = [];
    this.exited = new Promise((resolve) => this.child.on("exit", (code, signal) => resolve({ code, signal })));
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => {
      const next = this.waiting.shift();
      if (next) next(line);
    });
    this.chain = Promise.resolve();
  }

  call(name, args) {
    const turn = this.chain.then(
      () =>
        new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error(`the backend did not answer ${name}`)), 90_000);
          this.waiting.push((line) => {
            clearTimeout(timer);
            resolve(line);
          });
          this.exited.then(({ code, signal }) => reject(new Error(`the backend ended (${code ?? signal}): ${this.stderr}`)));
          this.child.stdin.write(`${JSON.stringify({ name, args })}\n`);
        }),
    );
    this.chain = turn.catch(() => {});
    return turn.then((line) => {
      const answer = JSON.parse(line);
      if ("err" in answer) throw String(answer.err);
      return answer.ok;
    });
  }

  async close() {
    this.child.stdin.end();
    const ended = await Promise.race([this.exited, new Promise((resolve) => setTimeout(() => resolve(null), DEADLINE_MS))]);
    if (!ended) {
      this.child.kill("SIGKILL");
      await this.exited;
    }
  }
}

/// Starts the interface server on 127.0.0.1 (a free port) over the built
/// files in `root`, with `backend` answering the program commands.
export async function startInterfaceServer({ root, backend }) {
  const opened = [];
  const calls = [];
  const faults = new Map(); // command name -> answers to give instead, in turn

  const server = http.createServer((request, response) => {
    const url = new URL(request.url ?? "/", "http://127.0.0.1");
    let relative = decodeURIComponent(url.pathname);
    if (relative === "/") relative = "/index.html";
    let file = path.join(root, path.normalize(relative));
    if (!file.startsWith(root) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(root, "index.html");
    const body = fs.readFileSync(file);
    const headers = { "Content-Type": mediaTypes[path.extname(file)] ?? "application/octet-stream", "Cache-Control": "no-store" };
    if (file.endsWith(".html")) headers["Content-Security-Policy"] = policyFor(body.toString("utf8"));
    response.writeHead(200, headers);
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();

  async function invoke(name, args = {}) {
    calls.push({ name, args });
    const planned = faults.get(name);
    if (planned?.length) {
      const fault = planned.shift();
      if (fault.reject !== undefined) throw fault.reject;
      return fault.answer;
    }
    if (name === "plugin:app|version") return appVersion;
    if (name === "plugin:shell|open") {
      const target = args.path;
      if (typeof target !== "string" || !openRule.test(target)) {
        throw `Scoped command argument at position 0 was found, but failed regex validation ${openRule.source}`;
      }
      opened.push(target);
      return null;
    }
    if (name.startsWith("plugin:")) throw `Command ${name} not allowed by ACL`;
    return backend.call(name, args);
  }

  return {
    url: `http://127.0.0.1:${port}/index.html`,
    invoke,
    calls,
    opened,
    /// The next call of `name` gets `fault` ({answer} or {reject}) instead.
    failNext(name, fault) {
      if (!faults.has(name)) faults.set(name, []);
      faults.get(name).push(fault);
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
