// A scripted MCP server for the cases a real server will not produce.
//
//   node fake_server.mjs stdio
//   PORT=n node fake_server.mjs http      (endpoint /mcp on 127.0.0.1; 0: any free port, "listening on N" printed)
//
// Behaviour is chosen by environment variables:
//   FAKE_SCENARIO  comma-separated flags:
//                  ping-before-init  ask the client for a ping before answering initialize
//                  init-error        answer initialize with a JSON-RPC error
//                  no-init           never answer initialize
//                  sse               (http) answer requests as event streams
//                  sse-resume        (http) end a tools/call stream before its answer; the answer
//                                    comes on a GET with Last-Event-ID
//                  sse-retry         (http) end a tools/call stream after a priming event (an id, a retry
//                                    time, no data); the answer comes on the GET with Last-Event-ID,
//                                    which then stays open
//                  answer-on-get     (http) answer tools/call on the standalone GET stream, then end
//                                    the call's own stream without an answer
//                  no-get            (http) refuse the standalone GET stream (405)
//                  unauthorized      (http) answer 401 unless "Authorization: Bearer $FAKE_TOKEN"
//                  hold-answers      (http) take the client's answers to our requests, but answer the
//                                    POSTs that carry them only once a tools/call has been answered
//   FAKE_WWW_AUTHENTICATE  the 401's WWW-Authenticate value (no header when unset)
//   FAKE_TOKEN             the access token that passes "unauthorized"
//   FAKE_VERSION           the protocolVersion to answer with (default: the client's)
//   FAKE_PAGING            tools/list paging: "3" (three pages), "repeat", "endless"
//   FAKE_RECORD            a file that receives every message (and HTTP request, with the client's port) as a JSON line
//   FAKE_READ_LIMIT        (stdio) stops reading its input for good once it has read that many bytes (a read of
//                          the pipe may take it a little past them); 1: once it has read the first
//   FAKE_READ_PAUSE_MS     (stdio) waits that long after each read of its input before the next
//   FAKE_READ_MARK         (stdio) records {"read": n} once it has read n bytes, n at least this many
//   FAKE_CLOSE_INPUT       (stdio) closes its input once it has read that many bytes, and runs on
//
// Tools: echo {message}, flood {count}, notify, slow {ms}, exit, ask {method, params},
// big {bytes} (a text of that many bytes), garbled (an answer cut short: not JSON),
// ask_many {count, wait, deaf} (sends `count` pings to the client before it reads anything more, then
// answers how many were answered, or with `wait` false "asked {count}" at once; with `deaf` it reads
// nothing of its input from then on, and never answers), close_input (closes its input, answers
// "closed" and runs on).
import fs from "node:fs";
import http from "node:http";
import readline from "node:readline";

import { writeBlocking } from "./blocking_output.mjs";

const mode = process.argv[2] || "stdio";
const flags = new Set((process.env.FAKE_SCENARIO || "").split(",").filter(Boolean));
const record = (entry) => {
  if (process.env.FAKE_RECORD) fs.appendFileSync(process.env.FAKE_RECORD, JSON.stringify(entry) + "\n");
};

// Closes standard input for good and runs on (stdio): the client's writes then fail (EPIPE).
let inputClosed = false;
function closeInput() {
  if (inputClosed) return;
  inputClosed = true;
  process.stdin.pause();
  process.stdin.destroy();
  fs.closeSync(0);  // the stream's end leaves the descriptor open
  setInterval(() => {}, 1 << 30);  // nothing else keeps the process alive
}

let nextServerId = 1000;
const waitingForClient = new Map(); // id -> resolve

// Sends a request to the client over `out` and waits for its answer.
function askClient(out, method, params) {
  const id = nextServerId++;
  return new Promise((resolve) => {
    waitingForClient.set(id, resolve);
    out.send({ jsonrpc: "2.0", id, method, params });
  });
}

const tools = [
  { name: "echo", inputSchema: { type: "object" }, "x-extra": { kept: true } },
  { name: "flood", inputSchema: { type: "object" } },
  { name: "notify", inputSchema: { type: "object" } },
  { name: "slow", inputSchema: { type: "object" } },
];

function toolsPage(cursor) {
  const paging = process.env.FAKE_PAGING;
  if (paging === "repeat") return { tools: [tools[0]], nextCursor: "same" };
  if (paging === "endless") return { tools: [], nextCursor: `c${Number((cursor || "c0").slice(1)) + 1}` };
  if (paging === "3") {
    const page = cursor === undefined ? 0 : Number(cursor.slice(1));
    const result = { tools: [tools[page]] };
    if (page < 2) result.nextCursor = `p${page + 1}`;
    return result;
  }
  return { tools };
}

// Handles one request; `out.send` carries what goes back on the request's channel.
async function handleRequest(message, out, notify) {
  const { id, method, params } = message;
  const result = (value) => out.send({ jsonrpc: "2.0", id, result: value });
  const error = (code, text, data) => out.send({ jsonrpc: "2.0", id, error: { code, message: text, data } });
  switch (method) {
    case "initialize": {
      if (flags.has("no-init")) return;
      let instructions;
      if (flags.has("ping-before-init")) instructions = JSON.stringify(await askClient(out, "ping"));
      if (flags.has("init-error")) return error(-32602, "Unsupported protocol version", { supported: ["1999"] });
      return result({
        protocolVersion: process.env.FAKE_VERSION || params.protocolVersion,
        capabilities: { tools: { listChanged: true }, prompts: {}, resources: { subscribe: true } },
        serverInfo: { name: "fake", version: "1.0.0" },
        instructions,
      });
    }
    case "ping":
      return result({});
    case "tools/list":
      return result(toolsPage(params?.cursor));
    case "prompts/list":
      return result({ prompts: [{ name: "greet", arguments: [{ name: "who", required: true }] }] });
    case "prompts/get":
      return result({ messages: [{ role: "user", content: { type: "text", text: `hello ${params?.arguments?.who}` } }] });
    case "resources/list":
      return result({ resources: [{ uri: "fake://one", name: "one" }] });
    case "resources/templates/list":
      return result({ resourceTemplates: [{ uriTemplate: "fake://{id}", name: "by-id" }] });
    case "resources/read":
      if (params?.uri !== "fake://one") return error(-32002, "Resource not found", { uri: params?.uri });
      return result({ contents: [{ uri: "fake://one", text: "one" }] });
    case "tools/call": {
      const args = params?.arguments || {};
      switch (params?.name) {
        case "echo":
          return result({ content: [{ type: "text", text: String(args.message) }] });
        case "flood":
          for (let i = 0; i < args.count; i++) {
            out.send({ jsonrpc: "2.0", method: "notifications/progress", params: { progressToken: "flood", progress: i } });
          }
          return result({ content: [{ type: "text", text: "flooded" }] });
        case "notify":
          result({ content: [] });
          return notify({ jsonrpc: "2.0", method: "notifications/tools/list_changed" });
        case "slow":
          await new Promise((resolve) => setTimeout(resolve, args.ms));
          return result({ content: [{ type: "text", text: "slow" }] });
        case "exit":
          process.exit(4);
          return;
        case "big":
          return result({ content: [{ type: "text", text: "x".repeat(args.bytes) }] });
        case "garbled":
          return out.raw(`{"jsonrpc":"2.0","id":${JSON.stringify(id)},"result":{"content":[`);
        case "ask":
          return result({ content: [], structuredContent: { answer: await askClient(out, args.method, args.params) } });
        case "close_input":
          // Closed before the answer: nothing the client sends after it reaches the pipe unread.
          closeInput();
          return result({ content: [{ type: "text", text: "closed" }] });
        case "ask_many": {
          // Writes to a pipe block while it is full: nothing is read until the last is out.
          if (args.deaf && mode === "stdio") process.stdin.pause();
          const asked = Array.from({ length: args.count }, () => askClient(out, "ping"));
          if (args.deaf) return;
          if (args.wait === false) return result({ content: [{ type: "text", text: `asked ${args.count}` }] });
          const answers = await Promise.all(asked);
          const answered = answers.filter((answer) => answer.result !== undefined).length;
          return result({ content: [{ type: "text", text: `answered ${answered} of ${args.count}` }] });
        }
        default:
          return error(-32602, `Unknown tool ${params?.name}`);
      }
    }
    default:
      return error(-32601, "Method not found");
  }
}

// A message from the client: requests are handled, answers to our requests delivered.
function dispatch(message, out, notify) {
  record(message);
  if (message.method !== undefined && message.id !== undefined) {
    handleRequest(message, out, notify);
    return true;
  }
  if (message.id !== undefined && waitingForClient.has(message.id)) {
    const resolve = waitingForClient.get(message.id);
    waitingForClient.delete(message.id);
    resolve(message.result !== undefined ? { result: message.result } : { error: message.error });
  }
  return false;
}

if (mode === "stdio") {
  const out = {
    send: (message) => writeBlocking(JSON.stringify(message) + "\n"),
    raw: (text) => writeBlocking(text + "\n"),
  };
  const lines = readline.createInterface({ input: process.stdin });
  const readLimit = Number(process.env.FAKE_READ_LIMIT ?? 0);
  const readPause = Number(process.env.FAKE_READ_PAUSE_MS ?? 0);
  let readMark = Number(process.env.FAKE_READ_MARK ?? 0);
  const closeAt = Number(process.env.FAKE_CLOSE_INPUT ?? 0);
  let read = 0;
  if (readLimit || readPause || readMark || closeAt) {
    process.stdin.on("data", (chunk) => {
      read += chunk.length;
      if (readMark && read >= readMark) {
        record({ read });
        readMark = 0;
      }
      if (closeAt && read >= closeAt) return closeInput();
      if (!readLimit && !readPause) return;
      process.stdin.pause();
      if (!readLimit || read < readLimit) setTimeout(() => process.stdin.resume(), readPause);
      else setInterval(() => {}, 1 << 30);  // a paused input keeps no process alive
    });
  }
  lines.on("line", (line) => {
    if (line.trim() && !inputClosed) dispatch(JSON.parse(line), out, out.send);
  });
  lines.on("close", () => {
    if (!inputClosed) process.exit(0);
  });
} else {
  const sessionId = "fake-session-1";
  let getStream = null; // the standalone stream's response
  const pendingNotifications = [];
  let eventCounter = 0;
  const held = new Map(); // event id -> messages held for a resumed stream
  const heldAnswers = []; // hold-answers: the POSTs of the client's answers not yet answered
  let answersReleased = false;

  const writeEvent = (res, message) => {
    const id = `e${++eventCounter}`;
    res.write(`id: ${id}\ndata: ${JSON.stringify(message)}\n\n`);
    return id;
  };
  const notify = (message) => {
    if (getStream) writeEvent(getStream, message);
    else pendingNotifications.push(message);
  };

  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      record({
        http: req.method,
        port: req.socket.remotePort,
        session: req.headers["mcp-session-id"] ?? null,
        version: req.headers["mcp-protocol-version"] ?? null,
        accept: req.headers["accept"] ?? null,
        authorization: req.headers["authorization"] ?? null,
        lastEventId: req.headers["last-event-id"] ?? null,
        body: (() => {
          try {
            return body ? JSON.parse(body) : null;
          } catch {
            return null;
          }
        })(),
      });
      if (flags.has("unauthorized") && req.headers["authorization"] !== `Bearer ${process.env.FAKE_TOKEN}`) {
        const headers = {};
        if (process.env.FAKE_WWW_AUTHENTICATE !== undefined) headers["WWW-Authenticate"] = process.env.FAKE_WWW_AUTHENTICATE;
        res.writeHead(401, headers);
        return res.end();
      }
      if (req.method === "DELETE") {
        res.writeHead(200);
        return res.end();
      }
      if (req.method === "GET") {
        const last = req.headers["last-event-id"];
        if (last && held.has(last)) {
          res.writeHead(200, { "Content-Type": "text/event-stream" });
          for (const message of held.get(last)) writeEvent(res, message);
          held.delete(last);
          // A resumed stream may stay open after the answer.
          if (flags.has("sse-retry")) return;
          return res.end();
        }
        if (flags.has("no-get")) {
          res.writeHead(405);
          return res.end();
        }
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        res.write(": stream open\n\n");
        getStream = res;
        while (pendingNotifications.length) writeEvent(res, pendingNotifications.shift());
        res.on("close", () => {
          if (getStream === res) getStream = null;
        });
        return;
      }
      let message;
      try {
        message = JSON.parse(body);
      } catch {
        res.writeHead(400);
        return res.end();
      }
      const isInitialize = message.method === "initialize";
      if (!isInitialize && req.headers["mcp-session-id"] !== sessionId) {
        res.writeHead(400, { "Content-Type": "application/json" });
        return res.end(JSON.stringify({ jsonrpc: "2.0", id: message.id ?? null, error: { code: -32000, message: "Bad Request: No valid session ID provided" } }));
      }
      const sessionHeader = isInitialize ? { "Mcp-Session-Id": sessionId } : {};
      if (message.method === undefined || message.id === undefined) {
        dispatch(message, null, null);
        if (flags.has("hold-answers") && message.method === undefined && !answersReleased) {
          heldAnswers.push({ res, sessionHeader });
          return;
        }
        res.writeHead(202, sessionHeader);
        return res.end();
      }
      record(message);
      if (message.method === "tools/call") {
        // Once the call's answer is out, the answers held are answered.
        const settle = () => {
          answersReleased = true;
          for (const held of heldAnswers.splice(0)) {
            held.res.writeHead(202, held.sessionHeader);
            held.res.end();
          }
        };
        res.on("finish", settle);
        res.on("close", settle);
      }
      const resume = (flags.has("sse-resume") || flags.has("sse-retry")) && message.method === "tools/call";
      const onGet = flags.has("answer-on-get") && message.method === "tools/call";
      if (flags.has("sse") || flags.has("ping-before-init") || resume || onGet) {
        res.writeHead(200, { "Content-Type": "text/event-stream", ...sessionHeader });
        if (onGet) {
          // The answer goes on the server's own stream; the call's stream ends without it.
          handleRequest(message, { send: (m) => notify(m) }, notify);
          setTimeout(() => res.end(), 200);
          return;
        }
        if (resume && flags.has("sse-retry")) {
          // A priming event: an id and a retry time, no data.
          const priming = `p${++eventCounter}`;
          res.write(`id: ${priming}\nretry: 20\ndata:\n\n`);
          res.end();
          const messages = [];
          held.set(priming, messages);
          handleRequest(message, { send: (m) => messages.push(m) }, notify);
          return;
        }
        if (resume) {
          // A primed stream that ends before the answer; the answer waits for the resumption.
          const priming = writeEvent(res, { jsonrpc: "2.0", method: "notifications/progress", params: { progressToken: "r", progress: 1 } });
          res.end();
          const messages = [];
          held.set(priming, messages);
          handleRequest(message, { send: (m) => messages.push(m) }, notify);
          return;
        }
        const out = {
          send: (m) => {
            writeEvent(res, m);
            if (m.id === message.id && m.method === undefined) res.end();
          },
          raw: (text) => {
            res.write(`data: ${text}\n\n`);
            res.end();
          },
        };
        handleRequest(message, out, notify);
        return;
      }
      const out = {
        send: (m) => {
          if (m.id === message.id && m.method === undefined) {
            res.writeHead(200, { "Content-Type": "application/json", ...sessionHeader });
            res.end(JSON.stringify(m));
          } else {
            notify(m);
          }
        },
        raw: (text) => {
          res.writeHead(200, { "Content-Type": "application/json", ...sessionHeader });
          res.end(text);
        },
      };
      handleRequest(message, out, notify);
    });
  });
  server.listen(Number(process.env.PORT ?? 0), "127.0.0.1", () => {
    process.stdout.write(`listening on ${server.address().port}\n`);
  });
}
