// OAuth end to end: the SDK client starts qm_connector; the gateway runner
// connects the client's server, which demands OAuth; the gateway opens the
// "browser" (an xdg-open on PATH that follows the redirects, as a consenting
// user's browser would), receives the callback, exchanges the code and
// connects with the token. A second connection needs no browser. Besides the
// public client of the first server, a confidential client (its token
// endpoint takes HTTP Basic only) and a server of the MCP revision 2025-03-26
// (no metadata, the default endpoints at its origin, the secret in the form).
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  DEADLINE_MS, connectThroughBridge, endsWithThisProcess, reportedPort, seedDatabase, sourceDir, startGateway,
  stopProcess, tempDir, waitFor,
} from "./harness.mjs";

const CLIENT = "oauth-client";
const CONFIDENTIAL = "oauth-confidential";
const SERVER = "srv-oauth";

// A fake authorization server with its protected endpoint: { process, base }.
async function startAuthorizationServer(env = {}) {
  const child = endsWithThisProcess(spawn(process.execPath,
    [path.join(sourceDir, "tests", "node", "oauth", "fake_oauth_server.mjs")], {
      env: { ...process.env, PORT: "0", ...env },
      stdio: ["ignore", "pipe", "inherit"],
    }));
  const port = await reportedPort(child, "the fake authorization server");
  const base = `http://127.0.0.1:${port}`;
  await waitFor(async () => {
    try {
      return (await fetch(`${base}/mcp`, { method: "POST" })).status === 401;
    } catch {
      return false;
    }
  }, DEADLINE_MS, "the fake authorization server");
  return { process: child, base };
}

const whoamiServer = (id, base) => ({
  id, transport: "http", url: `${base}/mcp`,
  discovered: {
    tools: [{ name: "whoami", inputSchema: { type: "object" } }], prompts: [], resources: [],
    resourceTemplates: [], capabilities: { tools: {} },
  },
});

describe("a server behind OAuth through the bridge and the gateway", () => {
  let dataDir;
  const oauth = [];
  let gateway;
  let opened;

  before(async () => {
    dataDir = tempDir();
    const [plain, basic, legacy] = await Promise.all([
      startAuthorizationServer(),
      startAuthorizationServer({ OAUTH_TOKEN_AUTH: "client_secret_basic" }),
      startAuthorizationServer({ OAUTH_TOKEN_AUTH: "client_secret_post", OAUTH_KNOBS: "legacy-defaults" }),
    ]);
    oauth.push(plain, basic, legacy);

    const bin = path.join(dataDir, "bin");
    fs.mkdirSync(bin);
    opened = path.join(dataDir, "opened.txt");
    fs.writeFileSync(path.join(bin, "xdg-open"),
      `#!${process.execPath}\nrequire("node:fs").appendFileSync(${JSON.stringify(opened)}, "opened\\n");\n` +
      `fetch(process.argv[2], { redirect: "follow", signal: AbortSignal.timeout(${DEADLINE_MS}) }).then((r) => r.text());\n`,
      { mode: 0o755 });

    seedDatabase(dataDir, {
      servers: [whoamiServer(SERVER, plain.base), whoamiServer("srv-basic", basic.base),
        whoamiServer("srv-legacy", legacy.base)],
      clients: [{ id: CLIENT, servers: [SERVER] }, { id: CONFIDENTIAL, servers: ["srv-basic", "srv-legacy"] }],
    });
    gateway = await startGateway(dataDir, { env: { ...process.env, PATH: `${bin}:${process.env.PATH}` } });
  });

  after(async () => {
    if (gateway) await stopProcess(gateway.process);
    for (const server of oauth) await stopProcess(server.process);
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  const browserRuns = () => (fs.existsSync(opened) ? fs.readFileSync(opened, "utf8").split("\n").filter(Boolean).length : 0);
  const storedCredentials = () => execFileSync("sqlite3", [path.join(dataDir, "database", "gateway.db"),
    "SELECT credentials FROM oauth_credentials"], { encoding: "utf8" }).trim().split("\n");

  test("the first connection authorizes in the browser, the next uses the stored token", async () => {
    for (const expectedRuns of [1, 1]) {
      const { client } = await connectThroughBridge(gateway, CLIENT);
      try {
        const { tools } = await client.listTools();
        assert.deepEqual(tools.map((t) => t.name), ["whoami"]);
        const answer = await client.callTool({ name: "whoami", arguments: {} });
        assert.equal(answer.content[0].text, "an authorized client", gateway.log());
        assert.equal(browserRuns(), expectedRuns);
      } finally {
        await client.close();
      }
    }
    // Stored for the server's URL, and not as readable text.
    const stored = storedCredentials();
    assert.equal(stored.length, 1);
    assert.ok(stored[0].length > 0);
    assert.throws(() => JSON.parse(stored[0]));
    assert.ok(!stored[0].includes("at-"));
  });

  test("a confidential client and a server of the revision 2025-03-26 are authorized and answer", async () => {
    const runsBefore = browserRuns();
    for (let connection = 0; connection < 2; ++connection) {
      const { client } = await connectThroughBridge(gateway, CONFIDENTIAL);
      try {
        const { tools } = await client.listTools();
        assert.equal(tools.length, 2, JSON.stringify(tools));
        for (const tool of tools) {
          const answer = await client.callTool({ name: tool.name, arguments: {} });
          assert.equal(answer.content[0].text, "an authorized client", `${tool.name}: ${gateway.log()}`);
        }
        assert.equal(browserRuns(), runsBefore + 2);  // one page per server, the first time only
      } finally {
        await client.close();
      }
    }
    const stored = storedCredentials();
    assert.equal(stored.length, 3);
    for (const text of stored) {
      assert.throws(() => JSON.parse(text));
      assert.ok(!text.includes("secret+/"));
    }
  });
});
