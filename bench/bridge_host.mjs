// One process standing for a group of client applications in the many-bridges
// run of mcp_latency.mjs: on its parent's word (IPC) it starts its share of
// the bridges at once, makes their calls and closes them, answering each word
// when it is done.
//   {start: {count, command}}         count bare starts at once: `qm_connector --version`,
//                                     or `command` (the machine's floor: /bin/true)
//   {connect: {count, wsUrl, clientId}} count SDK clients, each through its bridge: when each was
//                                     started and when its initialize was answered (ms since the epoch)
//   {connect: {count, url}}           the same, each straight to the Streamable HTTP server at url
//   {call: calls}                     every client makes `calls` echo calls: echoSamples' figures
//   {close: true}                     closes the clients
//   {leave: true}                     ends the conversation, and with it this process
import { spawn } from "node:child_process";
import { once } from "node:events";
import { performance } from "node:perf_hooks";

import { StreamableHTTPClientTransport } from "../tests/node/node_modules/@modelcontextprotocol/sdk/dist/esm/client/streamableHttp.js";
import { Client, connectThroughBridge, connectorPath } from "../tests/node/e2e/harness.mjs";
import { echoSamples } from "./latency.mjs";

let bridges = [];

// An SDK client straight to a Streamable HTTP server, without our path.
async function connectDirectly(url) {
  const client = new Client({ name: "bench-direct", version: "1" });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  return { client };
}

async function startBare(count, command) {
  const [program, args] = command ? [command, []] : [connectorPath, ["--version"]];
  await Promise.all(Array.from({ length: count }, async () => {
    const child = spawn(program, args, { stdio: ["ignore", "ignore", "ignore"] });
    const [code] = await once(child, "exit");
    if (code !== 0) throw new Error(`${program} ${args.join(" ")} exited with ${code}`);
  }));
  return count;
}

async function obey(order) {
  if (order.start) return { started: await startBare(order.start.count, order.start.command) };
  if (order.connect) {
    const { count, wsUrl, clientId, url } = order.connect;
    const connects = [];
    bridges = await Promise.all(Array.from({ length: count }, async () => {
      const started = performance.timeOrigin + performance.now();
      const bridge = url ? await connectDirectly(url) : await connectThroughBridge({ wsUrl }, clientId);
      connects.push({ started, connected: performance.timeOrigin + performance.now() });
      return bridge;
    }));
    return { connected: bridges.length, connects };
  }
  if (order.call) return { called: await echoSamples(bridges.map(({ client }) => client), order.call) };
  if (order.close) {
    await Promise.all(bridges.map(({ client }) => client.close()));
    bridges = [];
    return { closed: true };
  }
  if (order.leave) return { left: true };
  throw new Error(`unknown order ${JSON.stringify(order)}`);
}

process.on("message", (order) => {
  obey(order).then(
    (answer) => {
      process.send(answer);
      if (answer.left) process.disconnect();
    },
    (error) => process.send({ failed: String(error?.stack ?? error) }));
});
process.send({ ready: true });
