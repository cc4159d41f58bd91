// A client application's configuration file, edited by QuillMesh, starts a
// working bridge: qm_command detects two client applications in a temporary
// HOME and installs the bridge entry into their files; then the official MCP
// SDK client starts the command and arguments written there, as the
// application would (no shell), against qm_gateway_runner. Each client
// reaches the servers associated with it and no others.
//
// The entry passes no --ws-url, so the bridge connects to the default
// address 127.0.0.1:11111: the gateway must listen there. CTest gives this
// test the resource lock of that port; when another program holds it, the
// test is skipped.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  Client, StdioClientTransport, binaryDir, discoverStdio, everythingStdioCommand, seedDatabase, startGateway,
  stopProcess, tempDir,
} from "./harness.mjs";

const commandPath = path.join(binaryDir, "bin", "qm_command");
const BRIDGE_PORT = 11111;

function portFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once("error", () => resolve(false));
    server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
  });
}

// One command through qm_command with HOME set: its envelope.
function qmCommand(dataDir, home, name, args = {}) {
  const out = execFileSync(commandPath, ["--data-dir", dataDir, name, JSON.stringify(args)], {
    env: { ...process.env, HOME: home },
  });
  return JSON.parse(out);
}

const sqlText = (value) => `'${String(value).replaceAll("'", "''")}'`;

const CLIENTS = [
  {
    templateKey: "claude_linux",
    file: [".config", "Claude", "claude_desktop_config.json"],
    server: "srv-claude",
  },
  {
    templateKey: "cline_linux",
    file: [".config", "Code", "User", "globalStorage", "saoudrizwan.claude-dev", "settings", "cline_mcp_settings.json"],
    server: "srv-cline",
  },
];

describe("a client file edited by QuillMesh starts a working bridge", () => {
  let root;
  let gateway;
  let skipReason;
  const entries = new Map();  // server id -> the bridge entry written for its client

  before(async () => {
    if (!(await portFree(BRIDGE_PORT))) {
      skipReason = `127.0.0.1:${BRIDGE_PORT} is held by another program; the bridge's default address cannot be served`;
      return;
    }
    root = tempDir("qm-client-install-");
    const dataDir = path.join(root, "data");
    const home = path.join(root, "home");
    const items = await discoverStdio();
    seedDatabase(dataDir, {
      servers: CLIENTS.map((c) => ({
        id: c.server, transport: "stdio", command: everythingStdioCommand(), env: { QM_E2E_MARK: c.server },
        discovered: items,
      })),
    });
    for (const c of CLIENTS) {
      const file = path.join(home, ...c.file);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, JSON.stringify({ mcpServers: { theirs: { command: "/bin/false" } }, theme: "dark" }));
    }

    const scan = qmCommand(dataDir, home, "scan_clients");
    assert.equal(scan.success, true, JSON.stringify(scan));
    const associations = [];
    for (const c of CLIENTS) {
      const client = scan.data.clients.find((found) => found.templateKey === c.templateKey);
      assert.ok(client, `${c.templateKey} was not detected`);
      associations.push(`INSERT INTO client_servers (client_id, server_id) VALUES (${sqlText(client.id)}, ${sqlText(c.server)});`);
      assert.deepEqual(qmCommand(dataDir, home, "install_connector", { id: client.id }), { success: true, data: null });

      const written = JSON.parse(fs.readFileSync(client.configPath, "utf8"));
      assert.deepEqual(written.mcpServers.theirs, { command: "/bin/false" });
      assert.equal(written.theme, "dark");
      const entry = written.mcpServers.quillmesh;
      assert.deepEqual(entry.args, ["--client-id", client.id]);
      assert.equal(entry.command, fs.realpathSync(path.join(binaryDir, "bin", "qm_connector")));
      entries.set(c.server, entry);
    }
    execFileSync("sqlite3", [path.join(dataDir, "database", "gateway.db")], { input: associations.join("\n") });

    try {
      gateway = await startGateway(dataDir, { port: BRIDGE_PORT });
    } catch (error) {
      if (await portFree(BRIDGE_PORT)) throw error;
      skipReason = `127.0.0.1:${BRIDGE_PORT} was taken by another program meanwhile`;
    }
  });

  after(async () => {
    if (gateway) await stopProcess(gateway.process);
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  for (const c of CLIENTS) {
    test(`${c.templateKey} reaches its own server and no other`, async (t) => {
      if (skipReason) {
        t.skip(skipReason);
        return;
      }
      const entry = entries.get(c.server);
      // What a client application does with its entry: the program, its
      // arguments and its environment, started without a shell.
      const transport = new StdioClientTransport({
        command: entry.command, args: entry.args, env: entry.env, stderr: "pipe" });
      const client = new Client({ name: "qm-e2e-client-app", version: "0.1.0" });
      await client.connect(transport);
      try {
        assert.deepEqual(client.getServerVersion(), { name: "quillmesh", version: "0.1.0" });
        const { tools } = await client.listTools();
        const names = tools.map((tool) => tool.name);
        assert.ok(names.includes("get-env"), names.join(" "));
        // One server: no name carries another server's prefix.
        assert.ok(!names.some((name) => name.includes(".")), names.join(" "));
        const env = await client.callTool({ name: "get-env", arguments: {} });
        assert.equal(JSON.parse(env.content[0].text).QM_E2E_MARK, c.server);
      } finally {
        await client.close();
      }
    });
  }
});
