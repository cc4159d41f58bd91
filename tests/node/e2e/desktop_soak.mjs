// The soak of the program's window, shared by the run through WebDriver and
// the run the page drives itself (tests/quillmesh_probe): a storage filled
// through qm_command with many servers and events, then many page calls of
// every command that answers an object, then the Overview left polling its
// events for a while, with one new event that must show up in it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { LineBackend } from "../../frontend/interface_server.mjs";
import { oneTool } from "../../frontend/browser_harness.mjs";
import { binaryDir } from "./harness.mjs";

export const soakServers = 2_000;
export const soakEvents = 10_000;
export const soakCalls = 2_000;
export const pollMs = 120_000;

const commandTool = path.join(binaryDir, "bin", "qm_command");

// A client application's configuration file where the scan finds the first
// client template, so that there is a client to ask about.
function plantClientFile(home) {
  const config = path.join(home, ".config", "Claude", "claude_desktop_config.json");
  fs.mkdirSync(path.dirname(config), { recursive: true });
  fs.writeFileSync(config, JSON.stringify({ mcpServers: {} }));
}

// Fills the program's storage: `servers` servers, each saved again in turn
// until `events` events are recorded (each save records one). Gives the
// calls of the soak: [name, args, expected] with expected
// { success, servers } (servers: how many get_servers lists).
export async function fillStorage(home, { servers = soakServers, events = soakEvents } = {}) {
  plantClientFile(home.home);
  const backend = new LineBackend([commandTool, "--lines", "--data-dir", home.dataDir], { env: { ...process.env, HOME: home.home } });
  try {
    const discovered = oneTool(3);
    const form = (i, round) => ({
      name: `Server ${String(i).padStart(4, "0")}`, transport: "stdio", command: `node server-${i}.js`,
      description: `Saved ${round + 1} times`, env: { TOKEN: `t${i}` }, discovered,
    });
    // One round saves the first `count` servers once (the backend answers in turn).
    const saveRound = (round, ids, count) =>
      Promise.all(Array.from({ length: count }, (_, i) =>
        backend.call("save_server", { request: { ...(ids ? { id: ids[i] } : {}), form: form(i, round) } })));
    const created = await saveRound(0, null, servers);
    for (const answer of created) assert.equal(answer.success, true, JSON.stringify(answer));
    const ids = created.map((answer) => answer.data.id);
    for (let round = 1, left = events - servers; left > 0; round++, left -= servers) {
      for (const answer of await saveRound(round, ids, Math.min(left, servers))) assert.equal(answer.success, true, JSON.stringify(answer));
    }
    const recorded = await backend.call("get_system_events", { limit: events + 10 });
    assert.equal(recorded.data.length, events);
    const clients = (await backend.call("scan_clients", {})).data.clients;
    assert.ok(clients.length > 0, "the planted client is found");
    const templates = (await backend.call("get_server_templates", {})).data;
    const templateKey = (templates.templates ?? templates)[0].key;
    const ok = { success: true };
    return [
      ["get_servers", {}, { success: true, servers }],
      ["get_server", { id: ids[servers - 1] }, ok],
      ["get_system_events", { limit: 200 }, ok],
      ["get_clients", {}, ok],
      ["scan_clients", {}, ok],
      ["get_client_server_ids", { id: clients[0].id }, ok],
      ["get_server_templates", {}, ok],
      ["get_server_template_by_key", { key: templateKey }, ok],
      ["get_client_templates", {}, ok],
      ["check_for_updates", {}, { success: false }],
    ];
  } finally {
    await backend.close();
  }
}

// The page's side, as the text of a script: defines window.__qmSoak, whose
// calls(plan) makes `plan.total` calls of `plan.calls` in turn,
// `plan.parallel` at a time, each through the shell's invoke channel and
// parsed as the page does, and resolves with what was answered; and
// newEventShown(name) which saves a server named `name` straight through the
// channel (no query of the page learns of it) and resolves once the
// Overview's events list, polling, shows its event ("server.created", a
// type the newest rows did not have).
export const soakPageScript = String.raw`
window.__qmSoak = {
  // Resolves once check() holds, looked at whenever the document changes;
  // rejects after ms.
  until(check, ms, what) {
    return new Promise((resolve, reject) => {
      if (check()) return resolve();
      const observer = new MutationObserver(() => {
        if (!check()) return;
        observer.disconnect();
        clearTimeout(timer);
        resolve();
      });
      const timer = setTimeout(() => {
        observer.disconnect();
        reject(new Error("waited " + ms + " ms for " + what));
      }, ms);
      observer.observe(document, { subtree: true, childList: true, characterData: true });
    });
  },
  async calls(plan) {
    const invoke = window.__QUILLMESH_IPC__.invoke;
    const answered = {};
    const failures = [];
    let next = 0;
    const one = async ([name, args, expected]) => {
      const text = await invoke(name, args);
      if (typeof text !== "string") throw new Error("an answer that is not JSON text");
      const envelope = JSON.parse(text);
      if (envelope.success !== expected.success) throw new Error("success " + envelope.success + ": " + text.slice(0, 200));
      if (expected.servers !== undefined && envelope.data.servers.length !== expected.servers) {
        throw new Error(envelope.data.servers.length + " servers");
      }
      answered[name] = (answered[name] ?? 0) + 1;
    };
    const worker = async () => {
      while (next < plan.total) {
        const call = plan.calls[next++ % plan.calls.length];
        try {
          await one(call);
        } catch (error) {
          failures.push(call[0] + ": " + (error && error.message ? error.message : String(error)));
        }
      }
    };
    await Promise.all(Array.from({ length: plan.parallel }, worker));
    return { answered, failures: failures.slice(0, 5), failed: failures.length };
  },
  async newEventShown(name) {
    const newest = () => document.querySelector('[aria-label="Recent events"] li[aria-posinset="1"] bdi')?.textContent;
    // The fill ends with updates; the program's start may add events of its own.
    if (newest() === undefined || newest() === "server.created") throw new Error("the newest event shown is " + newest());
    const tool = { name: "echo", description: "Echoes", inputSchema: { type: "object" } };
    const discovered = { tools: [tool], prompts: [], resources: [], resourceTemplates: [], capabilities: { tools: {} } };
    const text = await window.__QUILLMESH_IPC__.invoke("save_server", {
      request: { form: { name, transport: "stdio", command: "node late.js", discovered } },
    });
    if (JSON.parse(text).success !== true) throw new Error("the late save failed: " + text);
    await this.until(() => newest() === "server.created", 30000, "the events list to show the new event");
  },
};
`;

// What both runs check of the calls' report.
export function assertAllAnswered(report, calls) {
  assert.deepEqual(report.failures, [], `${report.failed} calls failed`);
  assert.equal(Object.values(report.answered).reduce((sum, n) => sum + n, 0), soakCalls);
  assert.deepEqual(Object.keys(report.answered).sort(), calls.map(([name]) => name).sort());
}
