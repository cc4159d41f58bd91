// An MCP server over stdio for the capability-listing tests.
//   LISTING_CAPABILITIES  the capabilities object to declare (JSON; default tools, prompts, resources)
//   LISTING_FAIL          a list method answered with a JSON-RPC error (-32050 "listing refused")
//   LISTING_RECORD        a file that receives each list request as a JSON line {method, cursor}
// tools/list comes in three pages (tools t1, t2, t3); the other lists in one.
import fs from "node:fs";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import {
  ListPromptsRequestSchema,
  ListResourcesRequestSchema,
  ListResourceTemplatesRequestSchema,
  ListToolsRequestSchema,
  McpError,
} from "@modelcontextprotocol/sdk/types.js";

const capabilities = JSON.parse(process.env.LISTING_CAPABILITIES || '{"tools":{},"prompts":{},"resources":{}}');
const record = (entry) => {
  if (process.env.LISTING_RECORD) fs.appendFileSync(process.env.LISTING_RECORD, JSON.stringify(entry) + "\n");
};
const answer = (method, cursor, value) => {
  record({ method, cursor: cursor ?? null });
  if (process.env.LISTING_FAIL === method) throw new McpError(-32050, "listing refused", { method });
  return value;
};

const server = new Server({ name: "listing", version: "1.0.0" }, { capabilities });
if (capabilities.tools) {
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    const cursor = request.params?.cursor;
    const page = cursor ? Number(cursor.slice(1)) : 1;
    const result = { tools: [{ name: `t${page}`, inputSchema: { type: "object" } }] };
    if (page < 3) result.nextCursor = `p${page + 1}`;
    return answer("tools/list", cursor, result);
  });
}
if (capabilities.prompts) {
  server.setRequestHandler(ListPromptsRequestSchema, async (request) =>
    answer("prompts/list", request.params?.cursor, { prompts: [{ name: "p1" }] }));
}
if (capabilities.resources) {
  server.setRequestHandler(ListResourcesRequestSchema, async (request) =>
    answer("resources/list", request.params?.cursor, { resources: [{ uri: "listing://r1", name: "r1" }] }));
  server.setRequestHandler(ListResourceTemplatesRequestSchema, async (request) =>
    answer("resources/templates/list", request.params?.cursor, {
      resourceTemplates: [{ uriTemplate: "listing://{id}", name: "by-id" }],
    }));
}
await server.connect(new StdioServerTransport());
