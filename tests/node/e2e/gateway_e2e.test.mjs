// MCP end to end: the official SDK client starts qm_connector, which carries
// its traffic to qm_gateway_runner, which serves the client's servers
// (server-everything over stdio, twice, and over Streamable HTTP).
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";

import {
  DEADLINE_MS, connectThroughBridge, descendants, discoverHttp, discoverStdio, everythingStdioCommand, isAlive,
  seedDatabase, startEverythingHttp, startGateway, stopProcess, tempDir, waitFor,
} from "./harness.mjs";

const CLIENT = "e2e-client";
const FIRST = "srv-first";
const SECOND = "srv-second";
const REMOTE = "srv-remote";
// Characters that a URL query may not carry as they are: the bridge encodes, the gateway decodes.
const ODD_CLIENT = "odd client&client_id=x+é%/?";

describe("MCP through the bridge and the gateway", () => {
  let dataDir;
  let http;
  let gateway;

  before(async () => {
    dataDir = tempDir();
    http = await startEverythingHttp();
    const [stdioItems, httpItems] = await Promise.all([discoverStdio(), discoverHttp(http.url)]);
    seedDatabase(dataDir, {
      servers: [
        { id: FIRST, transport: "stdio", command: everythingStdioCommand(), env: { QM_E2E_MARK: "first" },
          discovered: stdioItems },
        { id: SECOND, transport: "stdio", command: everythingStdioCommand(), env: { QM_E2E_MARK: "second" },
          discovered: stdioItems },
        { id: REMOTE, transport: "http", url: http.url, discovered: httpItems },
        { id: "srv-unassociated", transport: "stdio", command: everythingStdioCommand(), discovered: stdioItems },
      ],
      clients: [{ id: CLIENT, servers: [FIRST, SECOND, REMOTE] }, { id: ODD_CLIENT, servers: [SECOND] }],
    });
    gateway = await startGateway(dataDir);
  });

  after(async () => {
    if (gateway) await stopProcess(gateway.process);
    if (http) await stopProcess(http.process);
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  test("serves the merged servers of one client and routes each call", async () => {
    const notifications = [];
    const { client } = await connectThroughBridge(gateway, CLIENT, (n) => notifications.push(n));
    try {
      assert.deepEqual(client.getServerVersion(), { name: "quillmesh", version: "0.1.0" });
      assert.deepEqual(client.getServerCapabilities(), {
        prompts: { listChanged: true }, resources: { listChanged: true }, tools: { listChanged: true } });

      const { tools } = await client.listTools();
      const names = tools.map((t) => t.name);
      assert.ok(names.includes("echo"));
      assert.ok(names.includes(`${SECOND}.echo`), names.join(" "));
      assert.ok(names.includes(`${REMOTE}.echo`), names.join(" "));
      assert.ok(!names.some((n) => n.startsWith("srv-unassociated.")));

      const echoed = await client.callTool({ name: "echo", arguments: { message: "hello é/\u0001" } });
      assert.equal(echoed.content[0].text, "Echo: hello é/\u0001");
      const remote = await client.callTool({ name: `${REMOTE}.echo`, arguments: { message: "far" } });
      assert.equal(remote.content[0].text, "Echo: far");

      // Each duplicate runs in its own server with its own environment.
      const env = async (name) => JSON.parse((await client.callTool({ name, arguments: {} })).content[0].text);
      assert.equal((await env("get-env")).QM_E2E_MARK, "first");
      assert.equal((await env(`${SECOND}.get-env`)).QM_E2E_MARK, "second");

      const { prompts } = await client.listPrompts();
      const prompt = prompts.find((p) => p.name === "simple-prompt") ?? prompts[0];
      const got = await client.getPrompt({ name: prompt.name, arguments: {} });
      assert.ok(got.messages.length > 0);

      const { resources } = await client.listResources();
      assert.ok(resources.length > 0);
      const read = await client.readResource({ uri: resources[0].uri });
      assert.equal(read.contents[0].uri, resources[0].uri);
      const { resourceTemplates } = await client.listResourceTemplates();
      assert.ok(resourceTemplates.length > 0);

      // The upstream servers add tools once they are initialized and say so.
      await waitFor(() => notifications.some((n) => n.method === "notifications/tools/list_changed"), DEADLINE_MS,
        "a tools/list_changed notification");
    } finally {
      await client.close();
    }
  });

  test("a client id of any characters selects that client's servers", async () => {
    const { client } = await connectThroughBridge(gateway, ODD_CLIENT);
    try {
      const env = JSON.parse((await client.callTool({ name: "get-env", arguments: {} })).content[0].text);
      assert.equal(env.QM_E2E_MARK, "second");
      const names = (await client.listTools()).tools.map((t) => t.name);
      assert.ok(!names.some((n) => n.includes(".")), names.join(" "));
    } finally {
      await client.close();
    }
  });

  test("two bridges of one client are independent, and closing them leaves no process", async () => {
    const a = await connectThroughBridge(gateway, CLIENT);
    const b = await connectThroughBridge(gateway, CLIENT);
    const upstream = descendants(gateway.process.pid);
    assert.ok(upstream.length >= 4, `upstream processes: ${upstream}`);

    const calls = [];
    for (let i = 0; i < 10; i++) {
      calls.push(a.client.callTool({ name: "echo", arguments: { message: `a${i}` } }));
      calls.push(b.client.callTool({ name: `${SECOND}.echo`, arguments: { message: `b${i}` } }));
    }
    const texts = (await Promise.all(calls)).map((r) => r.content[0].text);
    for (let i = 0; i < 10; i++) {
      assert.equal(texts[2 * i], `Echo: a${i}`);
      assert.equal(texts[2 * i + 1], `Echo: b${i}`);
    }

    await a.client.close();
    await waitFor(() => !isAlive(a.pid), DEADLINE_MS, "the first bridge to exit");
    // The second connection keeps its own proxy and servers.
    const still = await b.client.callTool({ name: "echo", arguments: { message: "alive" } });
    assert.equal(still.content[0].text, "Echo: alive");

    await b.client.close();
    await waitFor(() => !isAlive(b.pid), DEADLINE_MS, "the second bridge to exit");
    await waitFor(() => descendants(gateway.process.pid).length === 0, DEADLINE_MS,
      "every upstream server process to end");
    assert.ok(isAlive(gateway.process.pid));
  });
});
