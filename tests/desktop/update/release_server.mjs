// A release host for the updater's tests: HTTPS on 127.0.0.1, a port chosen
// by the system and printed as the first line of standard output.
//   TLS_KEY=file TLS_CERT=file ROOT=folder node release_server.mjs
// Every request is appended to ROOT/requests.jsonl ({path, headers}). The
// answers come from ROOT/routes.json, read again for each request: a map
// from a path (without the query) to
//   {status, headers, body (text) | file (name in ROOT),
//    chunks (pieces sent apart), delay_ms (between pieces),
//    no_length (chunked, no Content-Length), length (Content-Length to announce),
//    stall_after (bytes sent before the answer stops for good), hang (no answer at all)}.
// A path without a route answers 404.
import fs from "node:fs";
import https from "node:https";
import path from "node:path";

const root = process.env.ROOT;

function route(pathname) {
  try {
    return JSON.parse(fs.readFileSync(path.join(root, "routes.json"), "utf8"))[pathname];
  } catch {
    return undefined;
  }
}

const server = https.createServer(
  { key: fs.readFileSync(process.env.TLS_KEY), cert: fs.readFileSync(process.env.TLS_CERT) },
  (req, res) => {
    fs.appendFileSync(path.join(root, "requests.jsonl"), JSON.stringify({ path: req.url, headers: req.headers }) + "\n");
    const spec = route(new URL(req.url, "https://x").pathname);
    if (!spec) {
      res.writeHead(404);
      return res.end();
    }
    if (spec.hang) return;
    const body = spec.file ? fs.readFileSync(path.join(root, spec.file)) : Buffer.from(spec.body ?? "");
    const headers = { ...(spec.headers ?? {}) };
    if (!spec.no_length) headers["Content-Length"] = String(spec.length ?? body.length);
    res.writeHead(spec.status ?? 200, headers);
    if (spec.stall_after !== undefined) {
      res.write(body.subarray(0, spec.stall_after));
      return;
    }
    const count = Math.max(1, spec.chunks ?? 1);
    const size = Math.ceil(body.length / count);
    let index = 0;
    const next = () => {
      const piece = body.subarray(index * size, (index + 1) * size);
      index += 1;
      if (index >= count) return res.end(piece);
      res.write(piece);
      setTimeout(next, spec.delay_ms ?? 0);
    };
    next();
  },
);
server.keepAliveTimeout = 30000;
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
