// A release host for the update commands of the click-through: the updater
// tests' HTTPS server (tests/desktop/update/release_server.mjs) over a
// certificate authority made with the openssl tool, and a minisign key made
// with the minisign tool, both at test time in a folder of the caller's.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

import { endsWithThisProcess } from "../node/e2e/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const releaseServer = path.resolve(here, "../desktop/update/release_server.mjs");

function run(program, args) {
  execFileSync(program, args, { stdio: ["ignore", "pipe", "pipe"] });
}

// A CA and a certificate for 127.0.0.1 it signed, as the updater tests make them.
function makeCertificates(dir) {
  const file = (name) => path.join(dir, name);
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  run("openssl", ["req", "-x509", ...ec, "-days", "2", "-subj", "/CN=QuillMesh Test CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
    "-keyout", file("ca.key"), "-out", file("ca.pem")]);
  fs.writeFileSync(file("server.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
  run("openssl", ["req", "-new", ...ec, "-subj", "/CN=127.0.0.1", "-keyout", file("server.key"), "-out", file("server.csr")]);
  run("openssl", ["x509", "-req", "-days", "2", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
    "-CAcreateserial", "-extfile", file("server.ext"), "-out", file("server.pem")]);
}

/// Starts the host with its files under `dir` (made here). `pubkey` is the
/// standard base64 of the public-key file, as the updater's settings carry
/// it; `sign(file, comment)` gives the base64 of the signature file of `file`
/// with that trusted comment (the updater installs a package only when it is
/// "quillmesh " and the version the manifest announces).
export async function startReleaseHost(dir) {
  const keys = path.join(dir, "keys");
  const root = path.join(dir, "root");
  fs.mkdirSync(keys, { recursive: true });
  fs.mkdirSync(root);
  makeCertificates(keys);
  run("minisign", ["-G", "-W", "-p", path.join(keys, "key.pub"), "-s", path.join(keys, "key.sec")]);

  const child = endsWithThisProcess(spawn(process.execPath, [releaseServer], {
    env: { ...process.env, TLS_KEY: path.join(keys, "server.key"), TLS_CERT: path.join(keys, "server.pem"), ROOT: root },
    stdio: ["ignore", "pipe", "inherit"],
  }));
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const port = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once("line", (line) => resolve(Number(line)));
    exited.then((code) => reject(new Error(`the release server ended (${code}) before it listened`)));
  });

  const setRoutes = (routes) => {
    // Written whole, then moved: the server never reads half a file.
    fs.writeFileSync(path.join(root, "routes.json.new"), JSON.stringify(routes));
    fs.renameSync(path.join(root, "routes.json.new"), path.join(root, "routes.json"));
  };
  setRoutes({});
  return {
    root,
    caFile: path.join(keys, "ca.pem"),
    pubkey: fs.readFileSync(path.join(keys, "key.pub")).toString("base64"),
    url: (pathname) => `https://127.0.0.1:${port}${pathname}`,
    setRoutes,
    sign(file, comment = "quillmesh 0.0.40") {
      const signature = path.join(keys, "last.minisig");
      fs.rmSync(signature, { force: true });
      run("minisign", ["-S", "-s", path.join(keys, "key.sec"), "-m", file, "-x", signature, "-t", comment]);
      return fs.readFileSync(signature).toString("base64");
    },
    /// The paths asked for, in order.
    requested() {
      const log = path.join(root, "requests.jsonl");
      if (!fs.existsSync(log)) return [];
      return fs.readFileSync(log, "utf8").trim().split("\n").map((line) => JSON.parse(line).path);
    },
    async close() {
      if (child.exitCode === null && child.signalCode === null) child.kill();
      await exited;
    },
  };
}
