// A server's whole tree ends with it, through the gateway and the bridge:
// its helpers that leave its process group (setsid and a double fork, a group
// of their own, SIGTERM ignored; tests/node/e2e/tree_server.py) are gone after
// the session ends, after SIGTERM and kill -9 of the gateway, and after
// kill -9 of either process of the server's watcher, while the gateway serves on.
import assert from "node:assert/strict";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";
import { after, describe, test } from "node:test";

import {
  connectThroughBridge, isAlive, killStrays, parentPid, processName, seedDatabase, sourceDir, startGateway,
  stopProcess, tempDir, waitFor,
} from "./harness.mjs";

const treeServer = path.join(sourceDir, "tests", "node", "e2e", "tree_server.py");

// How the tree's end comes, and whether the gateway lives on after it.
const endings = [
  { how: "the session ends", gatewayLives: true, end: async ({ session }) => session.client.close() },
  { how: "SIGTERM of the gateway", gatewayLives: false, end: async ({ gateway }) => {
    const exited = once(gateway.process, "exit");
    gateway.process.kill("SIGTERM");
    const [code] = await exited;
    assert.equal(code, 0, gateway.log());
  } },
  { how: "kill -9 of the gateway", gatewayLives: false, end: async ({ gateway }) => {
    const exited = once(gateway.process, "exit");
    gateway.process.kill("SIGKILL");
    await exited;
  } },
  { how: "kill -9 of the watcher", gatewayLives: true, end: async ({ watcher }) => process.kill(watcher.outer, "SIGKILL") },
  { how: "kill -9 of the watcher's inner process", gatewayLives: true,
    end: async ({ watcher }) => process.kill(watcher.inner, "SIGKILL") },
];

describe("a server whose helpers leave its process group", () => {
  const dirs = [];
  const strays = [];

  after(() => {
    killStrays(strays);
    for (const dir of dirs) fs.rmSync(dir, { recursive: true, force: true });
  });

  for (const ending of endings) {
    test(`leaves nothing of its tree after ${ending.how}`, async () => {
      const dataDir = tempDir();
      dirs.push(dataDir);
      const pidsFile = path.join(dataDir, "tree-pids.txt");
      seedDatabase(dataDir, {
        servers: [{ id: "tree", transport: "stdio", command: `python3 '${treeServer}'`, env: { TREE_PIDS: pidsFile },
          discovered: { tools: [], prompts: [], resources: [], resourceTemplates: [], capabilities: { tools: {} } } }],
        clients: [{ id: "tree-user", servers: ["tree"] }],
      });
      const gateway = await startGateway(dataDir);
      const session = await connectThroughBridge(gateway, "tree-user");
      try {
        assert.deepEqual(await session.client.ping(), {});
        const tree = (await waitFor(() => fs.existsSync(pidsFile) && fs.readFileSync(pidsFile, "utf8"), undefined,
          "the server's helpers")).trim().split("\n").map(Number);
        const server = tree.at(-1);
        const watcher = { inner: parentPid(server) };
        watcher.outer = parentPid(watcher.inner);
        assert.equal(processName(watcher.inner), "qm_watcher");
        assert.equal(processName(watcher.outer), "qm_watcher");
        assert.equal(parentPid(watcher.outer), gateway.process.pid);
        const everything = [...tree, watcher.inner, watcher.outer];
        strays.push(...everything);
        assert.ok(everything.every(isAlive));

        await ending.end({ gateway, session, watcher });
        await waitFor(() => everything.every((pid) => !isAlive(pid)), undefined, `the tree to end after ${ending.how}`);
        if (ending.gatewayLives) {
          // The gateway serves on: a new bridge gets its answer.
          const next = await connectThroughBridge(gateway, "tree-user");
          try {
            assert.deepEqual(await next.client.ping(), {});
          } finally {
            await next.client.close();
          }
        }
      } finally {
        await session.client.close().catch(() => {});
        await stopProcess(gateway.process);
      }
    });
  }
});
