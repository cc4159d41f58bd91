// A stand-in for the desktop command layer, for the interface's click-through
// while the real one is being built: it speaks the line protocol of the
// command tool's line mode (one {"name", "args"} request per line on standard
// input, one {"ok": answer} or {"err": text} line back), answers with the
// command envelope, keeps its records in memory, and discovers servers for
// real with the MCP SDK. Client applications are found below $HOME, and the
// bridge entry is written into their real configuration files.
//
//   node fake_backend.mjs [--discovery-timeout-ms N]
import { randomUUID, randomBytes } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const sdkDir = path.resolve(here, "../node/node_modules/@modelcontextprotocol/sdk/dist/esm/client");
const timeoutFlag = process.argv.indexOf("--discovery-timeout-ms");
const discoveryTimeoutMs = timeoutFlag > 0 ? Number(process.argv[timeoutFlag + 1]) : 30_000;

// --- records -------------------------------------------------------------------

const servers = new Map(); // id -> ServerRecord, in creation order
const clients = new Map(); // id -> ClientRecord
const associations = new Map(); // client id -> [server id]
const events = []; // SystemEvent, oldest first

const serverTemplates = [
  {
    key: "everything",
    name: "Everything",
    description: "The MCP reference server with tools, prompts and resources of every kind.",
    transport: "stdio",
    command: "npx -y @modelcontextprotocol/server-everything",
    env: null,
    url: null,
  },
  {
    key: "filesystem",
    name: "Filesystem",
    description: "Reads and writes files below the folders it is given.",
    transport: "stdio",
    command: "npx -y @modelcontextprotocol/server-filesystem /tmp",
    env: '{"LOG_LEVEL":"info","MAX_DEPTH":3}',
    url: null,
  },
  {
    key: "remote",
    name: "Remote server",
    description: "A Streamable HTTP endpoint.",
    transport: "http",
    command: null,
    env: null,
    url: "https://example.com/mcp",
  },
].sort((a, b) => a.name.localeCompare(b.name));

const clientTemplates = [
  { key: "example-desktop", name: "Example Desktop", configTemplate: "{home}/.config/ExampleDesktop/mcp_config.json", os: "linux" },
  { key: "example-editor", name: "Example Editor", configTemplate: "{home}/.example-editor/mcp.json", os: "linux" },
];

let lastMs = 0;
let sequence = 0;
// Version 7 UUIDs that sort in the order they were made.
function uuidV7() {
  let ms = Date.now();
  if (ms <= lastMs) {
    ms = lastMs;
    sequence += 1;
  } else {
    sequence = 0;
  }
  lastMs = ms;
  const hex = ms.toString(16).padStart(12, "0");
  const seq = (0x7000 | (sequence & 0xfff)).toString(16);
  const rand = randomBytes(8).toString("hex");
  const variant = ((parseInt(rand[0], 16) & 0x3) | 0x8).toString(16);
  return `${hex.slice(0, 8)}-${hex.slice(8)}-${seq}-${variant}${rand.slice(1, 4)}-${rand.slice(4, 16)}`;
}

function recordEvent(eventType, payload) {
  events.push({ id: uuidV7(), source: "Gateway", eventType, payload });
}

// Compact JSON with sorted keys, as the command layer writes payloads.
function payloadOf(object) {
  return JSON.stringify(Object.fromEntries(Object.entries(object).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))));
}

// --- envelope ------------------------------------------------------------------

const success = (data = null) => ({ success: true, data });
const failure = (code, message, validation) => ({
  success: false,
  error: validation ? { code, message, validation } : { code, message },
});
const notFound = (entity, id) => failure("DB_NOT_FOUND", `${entity} with ID '${id}' not found`);
const validationFailure = (findings) => failure("VALIDATION_ERROR", "VALIDATION_ERROR", Object.fromEntries(findings));

class Rejection extends Error {}
function required(args, key, command) {
  if (!(key in args) || args[key] === undefined) {
    throw new Rejection(`invalid args \`${key}\` for command \`${command}\`: command ${command} missing required key ${key}`);
  }
  return args[key];
}

function camelKey(pathText) {
  let out = "";
  let upper = false;
  for (const ch of pathText) {
    if (ch === "_") {
      upper = true;
      continue;
    }
    out += upper && ch >= "a" && ch <= "z" ? ch.toUpperCase() : ch;
    upper = false;
  }
  return out;
}

const blank = (text) => text.trim() === "";
const byteLength = (text) => Buffer.byteLength(text, "utf8");

function absoluteUrl(text) {
  try {
    new URL(text);
    return true;
  } catch {
    return false;
  }
}

// The server form's findings, as [key, message] pairs in the order found.
function checkForm(form, { forSave }) {
  const rules = [];
  if (byteLength(form.name) < 2) rules.push(["name", "length is lower than 2"]);
  if (byteLength(form.name) > 50) rules.push(["name", "length is greater than 50"]);
  if (form.transport === "") rules.push(["transport", "length is lower than 1"]);
  if (rules.length) return rules;
  if (form.transport !== "http" && form.transport !== "stdio") return [["transport", "Invalid transport type specified"]];
  const findings = [];
  if (form.transport === "http") {
    if (!form.url) findings.push(["url", "URL is required for Streamable HTTP transport"]);
    else if (!absoluteUrl(form.url)) findings.push(["url", "Invalid URL format"]);
  } else {
    if (!form.command) findings.push(["command", "Command is required for stdio transport"]);
    if (forSave && form.env) {
      for (const [name, value] of Object.entries(form.env)) {
        const key = camelKey(`env.${name}`);
        if (blank(name)) findings.push([key, "Environment variable names cannot be empty"]);
        if (!/^[A-Z_]*$/.test(name)) findings.push([key, "Environment variable names must be in all caps"]);
        if (blank(String(value))) findings.push([key, "Environment variable values cannot be empty"]);
      }
    }
  }
  const d = form.discovered;
  if (forSave && !d.tools.length && !d.prompts.length && !d.resources.length && !d.resourceTemplates.length) {
    findings.push(["_form", "At least one capability (tool, prompt, resource, template) must be discovered before saving."]);
  }
  return findings;
}

function readForm(value, command) {
  if (!value || typeof value !== "object") throw new Rejection(`invalid args \`request\` for command \`${command}\`: missing field \`form\``);
  for (const key of ["name", "transport", "discovered"]) {
    if (value[key] === undefined || value[key] === null) {
      throw new Rejection(`invalid args \`request\` for command \`${command}\`: missing field \`${key}\``);
    }
  }
  return value;
}

// --- discovery -----------------------------------------------------------------

async function discover(form) {
  const { Client } = await import(pathToFileURL(path.join(sdkDir, "index.js")).href);
  const client = new Client({ name: "quillmesh", version: "0.1.0" });
  let transport;
  if (form.transport === "stdio") {
    const { StdioClientTransport } = await import(pathToFileURL(path.join(sdkDir, "stdio.js")).href);
    const [command, ...args] = form.command.trim().split(/\s+/);
    transport = new StdioClientTransport({ command, args, env: { ...process.env, ...(form.env ?? {}) }, stderr: "ignore" });
  } else {
    const { StreamableHTTPClientTransport } = await import(pathToFileURL(path.join(sdkDir, "streamableHttp.js")).href);
    transport = new StreamableHTTPClientTransport(new URL(form.url));
  }
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error("timeout")), discoveryTimeoutMs);
  });
  try {
    const listing = (async () => {
      try {
        await client.connect(transport);
      } catch (error) {
        throw Object.assign(new Error(`Failed to connect to server: ${error.message}`), { code: "CONNECTION_ERROR" });
      }
      try {
        const capabilities = client.getServerCapabilities() ?? {};
        const tools = [];
        if (capabilities.tools) {
          let cursor;
          do {
            const page = await client.listTools(cursor ? { cursor } : {});
            tools.push(...page.tools);
            cursor = page.nextCursor;
          } while (cursor);
        }
        const prompts = capabilities.prompts ? (await client.listPrompts()).prompts : [];
        const resources = capabilities.resources ? (await client.listResources()).resources : [];
        const resourceTemplates = capabilities.resources ? (await client.listResourceTemplates()).resourceTemplates : [];
        return { tools, prompts, resources, resourceTemplates, capabilities };
      } catch (error) {
        throw Object.assign(new Error(`Failed to discover resources: ${error.message}`), { code: "DISCOVERY_ERROR" });
      }
    })();
    return await Promise.race([listing, deadline]);
  } finally {
    clearTimeout(timer);
    await client.close().catch(() => {});
  }
}

// --- client configuration files ------------------------------------------------

function homeDir() {
  return process.env.HOME || os.homedir();
}

function readConfig(file) {
  if (!fs.existsSync(file)) return {};
  const text = fs.readFileSync(file, "utf8");
  try {
    return JSON.parse(text);
  } catch (error) {
    throw new Error(`Failed to parse config: ${error.message}`);
  }
}

function writeConfig(file, config) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const temporary = `${file}.tmp-${process.pid}`;
  fs.writeFileSync(temporary, JSON.stringify(config, null, 2));
  fs.renameSync(temporary, file);
}

function editConnector(client, install) {
  const config = readConfig(client.configPath);
  if (config === null || typeof config !== "object" || Array.isArray(config)) {
    throw new Error("Failed to parse config: the file is not a JSON object");
  }
  if (install) {
    config.mcpServers ??= {};
    config.mcpServers.quillmesh = {
      args: ["--client-id", client.id],
      autoApprove: [],
      command: path.join(here, "qm_connector"),
      disabled: false,
      env: {},
    };
  } else if (config.mcpServers && typeof config.mcpServers === "object") {
    delete config.mcpServers.quillmesh;
  }
  writeConfig(client.configPath, config);
}

// --- commands ------------------------------------------------------------------

const commands = {
  get_servers: () => success({ servers: [...servers.values()] }),
  get_server: (args) => {
    const id = required(args, "id", "get_server");
    return servers.has(id) ? success(servers.get(id)) : notFound("Server", id);
  },
  get_server_templates: () => success({ templates: serverTemplates }),
  get_server_template_by_key: (args) => {
    const key = required(args, "key", "get_server_template_by_key");
    const template = serverTemplates.find((candidate) => candidate.key === key);
    return template ? success(template) : notFound("Template", key);
  },
  save_server: (args) => {
    const request = required(args, "request", "save_server");
    const form = readForm(request.form, "save_server");
    const findings = checkForm(form, { forSave: true });
    if (findings.length) return validationFailure(findings);
    const id = request.id ?? null;
    const now = Date.now();
    if (id !== null && !servers.has(id)) {
      const error = `Server with ID '${id}' not found`;
      recordEvent("server.update.failed", payloadOf({ error, id, name: form.name }));
      return notFound("Server", id);
    }
    const stdio = form.transport === "stdio";
    const record = {
      id: id ?? randomUUID(),
      name: form.name,
      transport: form.transport,
      createdAt: id ? servers.get(id).createdAt : now,
      updatedAt: now,
      command: stdio ? (form.command ?? null) : null,
      env: stdio ? (form.env ?? null) : null,
      url: stdio ? null : (form.url ?? null),
      description: form.description ?? null,
      discovered: form.discovered,
      templateKey: form.templateKey ?? null,
    };
    servers.set(record.id, record);
    recordEvent(id ? "server.updated" : "server.created", payloadOf({ id: record.id, name: record.name, transport: record.transport }));
    return success({ id: record.id });
  },
  remove_server: (args) => {
    const id = required(args, "id", "remove_server");
    if (!servers.has(id)) {
      recordEvent("server.delete.failed", `Server ID ${id}: Server with ID '${id}' not found`);
      return notFound("Server", id);
    }
    servers.delete(id);
    for (const [clientId, ids] of associations) associations.set(clientId, ids.filter((serverId) => serverId !== id));
    recordEvent("server.deleted", `Server ID: ${id}`);
    return success();
  },
  discover_resources: async (args) => {
    const request = required(args, "request", "discover_resources");
    const form = readForm(request.form, "discover_resources");
    const findings = checkForm(form, { forSave: false });
    if (findings.length) return validationFailure(findings);
    try {
      const discovered = await discover(form);
      recordEvent(
        "server.discovered",
        `Discovered ${discovered.tools.length} tools, ${discovered.prompts.length} prompts, ${discovered.resources.length} resources, and ${discovered.resourceTemplates.length} resource templates`,
      );
      return success({ discovered });
    } catch (error) {
      if (error.message === "timeout") {
        const message = `Discovery timed out after ${Math.round(discoveryTimeoutMs / 1000)} seconds`;
        recordEvent("server.discovery.timeout", message);
        return failure("TIMEOUT_ERROR", message);
      }
      return failure(error.code ?? "DISCOVERY_ERROR", error.message);
    }
  },
  get_client_templates: () => success({ templates: clientTemplates }),
  scan_clients: () => {
    const home = homeDir();
    for (const template of clientTemplates) {
      const configPath = template.configTemplate.replaceAll("{home}", home);
      if (!fs.existsSync(configPath)) continue;
      const known = [...clients.values()].find((client) => client.configPath === configPath);
      if (known) {
        // A name the user gave stays; only a client without a template key takes the template's.
        if (!known.templateKey) Object.assign(known, { templateKey: template.key });
        continue;
      }
      const now = Date.now();
      const client = { id: randomUUID(), name: template.name, status: "Detected", configPath, createdAt: now, updatedAt: now, templateKey: template.key };
      clients.set(client.id, client);
    }
    return success({ clients: [...clients.values()] });
  },
  get_clients: () => success({ clients: [...clients.values()] }),
  update_client: (args) => {
    const id = required(args, "id", "update_client");
    const form = required(args, "form", "update_client");
    const name = String(form.name ?? "");
    if (byteLength(name) < 2) return validationFailure([["name", "length is lower than 2"]]);
    if (byteLength(name) > 50) return validationFailure([["name", "length is greater than 50"]]);
    const client = clients.get(id);
    if (!client) return notFound("Client", id);
    Object.assign(client, { name, updatedAt: Date.now() });
    return success();
  },
  remove_client: (args) => {
    const id = required(args, "id", "remove_client");
    if (!clients.delete(id)) return notFound("Client", id);
    associations.delete(id);
    recordEvent("client.deleted", `Client ID: ${id}`);
    return success();
  },
  install_connector: (args) => connectorCommand(required(args, "id", "install_connector"), true),
  uninstall_connector: (args) => connectorCommand(required(args, "id", "uninstall_connector"), false),
  get_client_server_ids: (args) => {
    const id = required(args, "id", "get_client_server_ids");
    if (id === "") return validationFailure([["id", "Cannot be empty"]]);
    return success({ serverIds: associations.get(id) ?? [] });
  },
  set_client_server_ids: (args) => {
    const request = required(args, "request", "set_client_server_ids");
    if (request.clientId === "") return validationFailure([["clientId", "Cannot be empty"]]);
    const unknown = request.serverIds.find((id) => !servers.has(id));
    if (!clients.has(request.clientId) || unknown !== undefined) {
      const error = `Failed to insert client-server association for client ${request.clientId}: FOREIGN KEY constraint failed`;
      recordEvent("client.servers.update.failed", payloadOf({ client_id: request.clientId, error }));
      return failure("DB_QUERY_ERROR", error);
    }
    associations.set(request.clientId, [...request.serverIds]);
    recordEvent(
      "client.servers.updated",
      payloadOf({ client_id: request.clientId, server_count: request.serverIds.length, server_ids: request.serverIds }),
    );
    return success();
  },
  get_system_events: (args) => {
    const limit = args.limit ?? 50;
    if (!Number.isInteger(limit)) throw new Rejection(`invalid args \`limit\` for command \`get_system_events\`: invalid type`);
    let list = [...events].reverse();
    if (typeof args.beforeId === "string") list = list.filter((event) => event.id < args.beforeId);
    return success(limit < 0 ? list : list.slice(0, limit));
  },
  check_for_updates: () =>
    success({ currentVersion: "0.0.39", availableVersion: "0.0.39", releaseDate: "", releaseNotes: "", hasUpdate: false }),
  update_app: () => success(),
};

function connectorCommand(id, install) {
  const client = clients.get(id);
  if (!client) return notFound("Client", id);
  const verb = install ? "installed" : "uninstalled";
  const failedVerb = install ? "install" : "uninstall";
  try {
    editConnector(client, install);
  } catch (error) {
    client.status = "Error";
    recordEvent(`client.connector.${failedVerb}.failed`, payloadOf({ error: `Configuration error: ${error.message}`, id, name: client.name }));
    return failure("CONFIG_ERROR", error.message);
  }
  Object.assign(client, { status: install ? "Configured" : "Detected", updatedAt: Date.now() });
  recordEvent(`client.connector.${verb}`, payloadOf({ id, name: client.name }));
  return success();
}

// --- line protocol -------------------------------------------------------------

async function answer(line) {
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    return { err: "The request is not JSON" };
  }
  const command = commands[request.name];
  if (!command) return { err: `unknown command ${request.name}` };
  try {
    return { ok: await command(request.args ?? {}) };
  } catch (error) {
    if (error instanceof Rejection) return { err: error.message };
    return { ok: failure("SERVER_ERROR", String(error?.message ?? error)) };
  }
}

const input = readline.createInterface({ input: process.stdin });
let queue = Promise.resolve();
input.on("line", (line) => {
  if (line.trim() === "") return;
  queue = queue.then(async () => {
    process.stdout.write(`${JSON.stringify(await answer(line))}\n`);
  });
});
input.on("close", () => {
  void queue.then(() => process.exit(0));
});
