// OAuth end to end: the SDK client starts qm_connector; the gateway runner
// connects the client's server, which demands OAuth; the gateway opens the
// "browser" (an xdg-open on PATH that follows the redirects, as a consenting
// user's browser would), receives the callback, exchanges the code and
// connects with the token. A second connection needs no browser.
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  DEADLINE_MS, connectThroughBridge, reportedPort, seedDatabase, sourceDir, startGateway, stopProcess, tempDir, waitFor,
} from "./harness.mjs";

const CLIENT = "oauth-client";
const SERVER = "srv-oauth";

describe("a server behind OAuth through the bridge and the gateway", () => {
  let dataDir;
  let oauth;
  let gateway;
  let opened;

  before(async () => {
    dataDir = tempDir();
    oauth = spawn(process.execPath, [path.join(sourceDir, "tests", "node", "oauth", "fake_oauth_server.mjs")], {
      env: { ...process.env, PORT: "0" },
      stdio: ["ignore", "pipe", "inherit"],
    });
    const port = await reportedPort(oauth, "the fake authorization server");
    const base = `http://127.0.0.1:${port}`;
    await waitFor(async () => {
      try {
        return (await fetch(`${base}/.well-known/oauth-authorization-server`)).ok;
      } catch {
        return false;
      }
    }, DEADLINE_MS, "the fake authorization server");

    const bin = path.join(dataDir, "bin");
    fs.mkdirSync(bin);
    opened = path.join(dataDir, "opened.txt");
    fs.writeFileSync(path.join(bin, "xdg-open"),
      `#!${process.execPath}\nrequire("node:fs").appendFileSync(${JSON.stringify(opened)}, "opened\\n");\n` +
      `fetch(process.argv[2], { redirect: "follow", signal: AbortSignal.timeout(${DEADLINE_MS}) }).then((r) => r.text());\n`,
      { mode: 0o755 });

    seedDatabase(dataDir, {
      servers: [{
        id: SERVER, transport: "http", url: `${base}/mcp`,
        discovered: {
          tools: [{ name: "whoami", inputSchema: { type: "object" } }], prompts: [], resources: [],
          resourceTemplates: [], capabilities: { tools: {} },
        },
      }],
      clients: [{ id: CLIENT, servers: [SERVER] }],
    });
    gateway = await startGateway(dataDir, { env: { ...process.env, PATH: `${bin}:${process.env.PATH}` } });
  });

  after(async () => {
    if (gateway) await stopProcess(gateway.process);
    if (oauth) await stopProcess(oauth);
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  const browserRuns = () => (fs.existsSync(opened) ? fs.readFileSync(opened, "utf8").split("\n").filter(Boolean).length : 0);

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
    const stored = execFileSync("sqlite3", [path.join(dataDir, "database", "gateway.db"),
      "SELECT credentials FROM oauth_credentials"], { encoding: "utf8" }).trim();
    assert.ok(stored.length > 0);
    assert.throws(() => JSON.parse(stored));
    assert.ok(!stored.includes("at-"));
  });
});
