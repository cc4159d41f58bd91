// A small MCP server over stdio for the proxy tests: what server-everything
// will not do on demand.
//   SCRIPTED_NAME   the name "whoami" answers with
// Tools:
//   burst {count}          sends `count` progress notifications (token "burst",
//                          progress 1..count), then answers
//   add_tool {name}        adds a tool and says the tool list changed
//   add_resource {uri}     adds a resource and says the resource list changed
//   relist_then_answer     says the tool list changed and answers only once the
//                          client has listed the tools again (or after 10 s, with an error)
//   fail                   answers with an MCP error carrying data
//   exit                   ends the process without answering
//   whoami                 answers SCRIPTED_NAME
//   pid                    answers the server's process id
//   hang                   never answers; when the client cancels the call,
//                          appends "cancelled" to the file SCRIPTED_EVENTS
//   hold {file}            answers "released" once the file `file` exists
//   misbehave {reply}      answers as a server that misbehaves: "raw-bytes" (a text with
//                          bytes that are not UTF-8, {bytes} of them if given, written by
//                          hand), "not-json" (a line that
//                          is cut short, with the request's id), "oversized" (an ordinary
//                          answer of {bytes} bytes of text, 65 MiB unless given)
//   ping_flood {count}     sends `count` pings to the client before it reads anything more
//                          (a write to a full pipe blocks), then answers "answered N of count"
//   deaf {count, bytes}    reads nothing of its input from now on and sends `count` pings whose
//                          ids are `bytes` long (so their answers are too); never answers
//   any added tool         answers its own name
//   SCRIPTED_KEEP_ALIVE=1  the server lives on after its input has ended (a
//                          stuck server, which only a signal ends)
import fs from "node:fs";
import { Writable } from "node:stream";

import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import {
  CallToolRequestSchema,
  ListResourcesRequestSchema,
  ListResourceTemplatesRequestSchema,
  ListToolsRequestSchema,
  McpError,
} from "@modelcontextprotocol/sdk/types.js";

import { writeBlocking } from "../../mcp/blocking_output.mjs";

// Output goes out as a server with blocking output writes it.
const output = new Writable({
  write(chunk, _encoding, done) {
    try {
      writeBlocking(chunk);
      done();
    } catch (error) {
      done(error);
    }
  },
});

const name = process.env.SCRIPTED_NAME ?? "scripted";
const schema = { type: "object" };
const tools = ["burst", "add_tool", "add_resource", "relist_then_answer", "fail", "exit", "whoami", "pid", "hang", "hold", "misbehave", "ping_flood", "deaf"].map(
  (tool) => ({ name: tool, inputSchema: schema }),
);
const resources = [];
let relisted = null; // resolves when the tools are listed again

const server = new Server(
  { name, version: "1.0.0" },
  { capabilities: { tools: { listChanged: true }, resources: { listChanged: true } } },
);

server.setRequestHandler(ListToolsRequestSchema, async () => {
  if (relisted) relisted();
  return { tools };
});
server.setRequestHandler(ListResourcesRequestSchema, async () => ({ resources }));
server.setRequestHandler(ListResourceTemplatesRequestSchema, async () => ({
  resourceTemplates: [{ name: "notes", uriTemplate: "scripted://notes/{id}" }],
}));

server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
  const args = request.params.arguments ?? {};
  const text = (t) => ({ content: [{ type: "text", text: t }] });
  switch (request.params.name) {
    case "burst": {
      const count = Number(args.count ?? 0);
      for (let i = 1; i <= count; i++) {
        await server.notification({
          method: "notifications/progress",
          params: { progressToken: "burst", progress: i, total: count },
        });
      }
      return { ...text(`sent ${count}`), notInTheModel: true };
    }
    case "add_tool":
      tools.push({ name: String(args.name), inputSchema: schema });
      await server.notification({ method: "notifications/tools/list_changed" });
      return text(`added ${args.name}`);
    case "add_resource":
      resources.push({ uri: String(args.uri), name: String(args.uri) });
      await server.notification({ method: "notifications/resources/list_changed" });
      return text(`added ${args.uri}`);
    case "relist_then_answer": {
      const seen = new Promise((resolve) => (relisted = resolve));
      await server.notification({ method: "notifications/tools/list_changed" });
      const timer = new Promise((resolve) => setTimeout(() => resolve(false), 10000));
      const ok = await Promise.race([seen.then(() => true), timer]);
      relisted = null;
      if (!ok) throw new McpError(-32001, "the tools were not listed again during the call");
      return text("listed again during the call");
    }
    case "fail":
      throw new McpError(-32042, "scripted failure", { why: "asked" });
    case "exit":
      process.exit(0);
    case "whoami":
      return text(name);
    case "pid":
      return text(String(process.pid));
    case "hang": {
      const record = () => {
        if (process.env.SCRIPTED_EVENTS) fs.appendFileSync(process.env.SCRIPTED_EVENTS, "cancelled\n");
      };
      // The cancellation may have come in with the request itself.
      if (extra.signal.aborted) record();
      else extra.signal.addEventListener("abort", record);
      return new Promise(() => {});
    }
    case "hold": {
      // Polled with timers that keep no process alive: the server still ends with its input.
      const file = String(args.file);
      while (!fs.existsSync(file)) await new Promise((resolve) => setTimeout(resolve, 20).unref());
      return text("released");
    }
    case "misbehave": {
      const id = JSON.stringify(extra.requestId);
      switch (args.reply) {
        case "raw-bytes":
          writeBlocking(
            Buffer.concat([
              Buffer.from(`{"jsonrpc":"2.0","id":${id},"result":{"content":[{"type":"text","text":"a`),
              args.bytes === undefined ? Buffer.from([0xff, 0xc3]) : Buffer.alloc(Number(args.bytes), 0xff),
              Buffer.from(`b"}]}}\n`),
            ]),
          );
          return new Promise(() => {});
        case "not-json":
          writeBlocking(`{"jsonrpc":"2.0","id":${id},"result":{"content":[{"type":"text","text":"cut\n`);
          return new Promise(() => {});
        case "oversized":
          return text("x".repeat(Number(args.bytes ?? 65 * 1024 * 1024)));
        default:
          throw new McpError(-32602, `Unknown reply: ${args.reply}`);
      }
    }
    case "ping_flood": {
      const count = Number(args.count ?? 0);
      const pings = Array.from({ length: count }, () => server.ping().then(() => 1, () => 0));
      const answered = (await Promise.all(pings)).reduce((sum, one) => sum + one, 0);
      return text(`answered ${answered} of ${count}`);
    }
    case "deaf": {
      process.stdin.pause();
      const padding = "x".repeat(Number(args.bytes ?? 64 * 1024));
      for (let i = 0; i < Number(args.count ?? 0); i++) {
        writeBlocking(JSON.stringify({ jsonrpc: "2.0", id: `${i}-${padding}`, method: "ping" }) + "\n");
      }
      return new Promise(() => {});
    }
    default:
      if (tools.some((tool) => tool.name === request.params.name)) return text(request.params.name);
      throw new McpError(-32602, `Unknown tool: ${request.params.name}`);
  }
});

await server.connect(new StdioServerTransport(process.stdin, output));
if (process.env.SCRIPTED_KEEP_ALIVE === "1") setInterval(() => {}, 1 << 30);
