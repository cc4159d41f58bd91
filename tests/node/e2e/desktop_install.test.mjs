// The program as `cmake --install` (make install) lays it out under a prefix:
// both programs side by side in bin/, the desktop entry naming the installed
// program and its icon, the icons of the hicolor theme; then the installed
// program itself, in a window on a virtual display: it finds the bridge
// beside it, writes that bridge's path into a client's file, and the bridge
// started from that entry reaches its gateway. The program listens on
// 127.0.0.1:11111, so this test locks that port in CTest.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { closeWindow, decodePng, makeHome, startDisplay, startWindow } from "./desktop_harness.mjs";
import { Client, StdioClientTransport, binaryDir, stopProcess, tempDir } from "./harness.mjs";

const appId = "com.quillmesh.app";

let display;
let root;
before(async () => {
  display = await startDisplay();
  root = tempDir("qm-install-");
});
after(async () => {
  await stopProcess(display.process);
  fs.rmSync(root, { recursive: true, force: true });
});

function filesBelow(folder) {
  return fs.readdirSync(folder, { recursive: true })
    .filter((name) => fs.statSync(path.join(folder, name)).isFile())
    .sort();
}

test("installed into a prefix: the programs side by side, the desktop entry, the icons; the installed program installs the installed bridge", async () => {
  // A prefix with a space: the desktop entry must quote the program's path.
  const prefix = path.join(root, "Quill Mesh");
  execFileSync("cmake", ["--install", binaryDir, "--prefix", prefix], { stdio: ["ignore", "pipe", "pipe"] });

  assert.deepEqual(filesBelow(prefix), [
    "bin/qm_connector",
    "bin/quillmesh",
    `share/applications/${appId}.desktop`,
    `share/icons/hicolor/128x128/apps/${appId}.png`,
    `share/icons/hicolor/256x256/apps/${appId}.png`,
    `share/icons/hicolor/32x32/apps/${appId}.png`,
  ]);
  for (const program of ["quillmesh", "qm_connector"]) {
    const installed = path.join(prefix, "bin", program);
    assert.equal(fs.statSync(installed).mode & 0o111, 0o111, `${program} can be run`);
    assert.ok(fs.readFileSync(installed).equals(fs.readFileSync(path.join(binaryDir, "bin", program))), program);
  }

  const entryPath = path.join(prefix, "share", "applications", `${appId}.desktop`);
  // No finding at all, not even a hint (it fails on errors).
  assert.equal(execFileSync("desktop-file-validate", [entryPath]).toString(), "");
  const entry = Object.fromEntries(fs.readFileSync(entryPath, "utf8").split("\n")
    .filter((line) => line.includes("=")).map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]));
  assert.equal(entry.Type, "Application");
  assert.equal(entry.Name, "QuillMesh");
  assert.equal(entry.Exec, `"${path.join(prefix, "bin", "quillmesh")}"`);
  assert.equal(entry.Icon, appId);

  for (const [folder, size] of [["32x32", 32], ["128x128", 128], ["256x256", 256]]) {
    const png = decodePng(fs.readFileSync(path.join(prefix, "share", "icons", "hicolor", folder, "apps", `${appId}.png`)));
    assert.deepEqual([png.width, png.height, png.channels], [size, size, 4], folder);
  }

  // The installed program: a client's file, scanned and given the bridge entry.
  const home = makeHome();
  const config = path.join(home.home, ".config", "Claude", "claude_desktop_config.json");
  fs.mkdirSync(path.dirname(config), { recursive: true });
  fs.writeFileSync(config, JSON.stringify({ mcpServers: {} }));
  const window = await startWindow(path.join(prefix, "bin", "quillmesh"), home.home, display.display);
  try {
    const { driver } = window;
    const scan = (await driver.invoke("scan_clients")).ok;
    assert.equal(scan.success, true, JSON.stringify(scan));
    const client = scan.data.clients.find((found) => found.configPath === config);
    assert.ok(client, JSON.stringify(scan.data.clients));
    assert.deepEqual((await driver.invoke("install_connector", { id: client.id })).ok, { success: true, data: null });
    const written = JSON.parse(fs.readFileSync(config, "utf8")).mcpServers.quillmesh;
    assert.equal(written.command, fs.realpathSync(path.join(prefix, "bin", "qm_connector")));
    assert.deepEqual(written.args, ["--client-id", client.id]);

    // As the client application starts it: the installed bridge reaches the installed program's gateway.
    const transport = new StdioClientTransport({ command: written.command, args: written.args, env: written.env, stderr: "pipe" });
    const bridged = new Client({ name: "qm-e2e-client-app", version: "0.1.0" });
    await bridged.connect(transport);
    try {
      assert.deepEqual(bridged.getServerVersion(), { name: "quillmesh", version: "0.1.0" });
      assert.deepEqual((await bridged.listTools()).tools, []);
    } finally {
      await bridged.close();
    }
  } finally {
    assert.equal((await closeWindow(window)).status, 0);
  }
});
