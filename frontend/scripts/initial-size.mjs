// Prints the gzip-compressed size of the JavaScript that the page loads
// before its first screen: the entry module of dist/client/index.html and
// every module it imports statically, transitively (lazy chunks excluded).
//   node scripts/initial-size.mjs [dist/client]   -> {"initialJsGzipBytes": N, "files": [...]}
import fs from "node:fs";
import path from "node:path";
import { gzipSync } from "node:zlib";

const root = path.resolve(process.argv[2] ?? "dist/client");
const html = fs.readFileSync(path.join(root, "index.html"), "utf8");
const entries = [...html.matchAll(/<script[^>]*type="module"[^>]*src="([^"]+)"/g)].map((m) => m[1]);
const preloads = [...html.matchAll(/<link[^>]*rel="modulepreload"[^>]*href="([^"]+)"/g)].map((m) => m[1]);

const seen = new Set();
const queue = [...entries, ...preloads].map((src) => path.join(root, src));
while (queue.length) {
  const file = path.normalize(queue.shift());
  if (seen.has(file)) continue;
  seen.add(file);
  const text = fs.readFileSync(file, "utf8");
  // Static imports only: `import ... from "./x.js"` and `import "./x.js"`.
  for (const match of text.matchAll(/\bimport\s*(?:[\w*{}\s,$]+from\s*)?["'](\.{1,2}\/[^"']+)["']/g)) {
    queue.push(path.join(path.dirname(file), match[1]));
  }
}

const files = [...seen].map((file) => ({
  file: path.relative(root, file),
  gzipBytes: gzipSync(fs.readFileSync(file), { level: 9 }).length,
}));
const total = files.reduce((sum, f) => sum + f.gzipBytes, 0);
console.log(JSON.stringify({ initialJsGzipBytes: total, files }));
