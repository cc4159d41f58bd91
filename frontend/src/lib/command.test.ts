import { afterEach, describe, expect, it, vi } from "vitest";
import { CommandError, dropUndefined, errorText, invokeCommand } from "./command";
import { type CommandName, type ServerFormData, noDataCommands } from "./schemas";

const form: ServerFormData = {
  name: "ab",
  transport: "stdio",
  command: "node server.js",
  discovered: { tools: [{ name: "echo" }], prompts: [], resources: [], resourceTemplates: [], capabilities: {} },
};

/// A shell answering every call with the JSON text of `answer`, as the
/// desktop shell does, or with what the function `answer` gives.
function shellAnswering(answer: unknown | (() => Promise<unknown>)) {
  const invoke = vi.fn((_name: string, _args?: Record<string, unknown>) =>
    typeof answer === "function" ? (answer as () => Promise<string>)() : Promise.resolve(JSON.stringify(answer)),
  );
  window.__QUILLMESH_IPC__ = { invoke };
  return invoke;
}

async function failureOf(promise: Promise<unknown>): Promise<CommandError> {
  try {
    await promise;
  } catch (error) {
    expect(error).toBeInstanceOf(CommandError);
    return error as CommandError;
  }
  throw new Error("the call did not fail");
}

afterEach(() => {
  delete window.__QUILLMESH_IPC__;
});

describe("invokeCommand", () => {
  it("resolves with the data of a successful envelope", async () => {
    shellAnswering({ success: true, data: { servers: [] } });
    await expect(invokeCommand("get_servers")).resolves.toEqual({ servers: [] });
  });

  it("resolves with nothing for the commands without data, whatever data holds", async () => {
    for (const name of noDataCommands) {
      shellAnswering({ success: true, data: { unexpected: 1 } });
      await expect(invokeCommand(name as "remove_server", { id: "x" })).resolves.toBeUndefined();
      shellAnswering({ success: true, data: null });
      await expect(invokeCommand(name as "remove_server", { id: "x" })).resolves.toBeUndefined();
    }
  });

  it.each([
    ["data null", { success: true, data: null }],
    ["data absent", { success: true }],
  ])("fails with INVALID-RESPONSE when a data command answers with %s", async (_case, answer) => {
    shellAnswering(answer);
    const error = await failureOf(invokeCommand("get_servers"));
    expect(error.code).toBe("INVALID-RESPONSE");
    expect(error.message).toBe("get_servers returned no data");
  });

  it.each([
    [
      "an error with validation",
      { success: false, error: { code: "VALIDATION_ERROR", message: "VALIDATION_ERROR", validation: { name: "length is lower than 2", _form: "x" } } },
      { code: "VALIDATION_ERROR", message: "VALIDATION_ERROR", validation: { name: "length is lower than 2", _form: "x" } },
    ],
    [
      "an error without validation",
      { success: false, error: { code: "DB_NOT_FOUND", message: "Server with ID 'a' not found" } },
      { code: "DB_NOT_FOUND", message: "Server with ID 'a' not found", validation: undefined },
    ],
    [
      "no error object",
      { success: false },
      { code: "COMMAND-FAILED", message: "save_server failed without an error message", validation: undefined },
    ],
    [
      "an error without code or message",
      { success: false, error: {} },
      { code: "COMMAND-FAILED", message: "save_server failed without an error message", validation: undefined },
    ],
  ])("turns a failure envelope with %s into a CommandError", async (_case, answer, expected) => {
    shellAnswering(answer);
    const error = await failureOf(invokeCommand("save_server", { request: { form } }));
    expect(error.name).toBe("CommandError");
    expect({ code: error.code, message: error.message, validation: error.validation }).toEqual(expected);
  });

  it("reports a rejected call as INVOKE-FAILED with the shell's text, keeping the rejection", async () => {
    shellAnswering(() => Promise.reject("Command get_servers not found"));
    const error = await failureOf(invokeCommand("get_servers"));
    expect(error.code).toBe("INVOKE-FAILED");
    expect(error.message).toBe("Command get_servers not found");
    expect(error.cause).toBe("Command get_servers not found");
  });

  it("reports a missing call channel and a throwing one as INVOKE-FAILED", async () => {
    expect((await failureOf(invokeCommand("get_servers"))).code).toBe("INVOKE-FAILED");
    window.__QUILLMESH_IPC__ = {
      invoke: () => {
        throw new Error("channel closed");
      },
    };
    const error = await failureOf(invokeCommand("get_servers"));
    expect([error.code, error.message]).toEqual(["INVOKE-FAILED", "channel closed"]);
  });

  it.each([
    ["a value instead of its JSON text", { success: true, data: { servers: [] } }, "get_servers was answered with something other than JSON text"],
    ["text that is not JSON", '{"success":true,', "get_servers was answered with text that is not JSON"],
  ])("reports an answer that is %s as INVOKE-FAILED", async (_case, answer, message) => {
    shellAnswering(() => Promise.resolve(answer));
    const error = await failureOf(invokeCommand("get_servers"));
    expect([error.code, error.message]).toEqual(["INVOKE-FAILED", message]);
  });

  it.each([["null", null], ["a text", "ok"], ["an array", []], ["an object without success", { data: 1 }]])(
    "fails with INVALID-RESPONSE for an answer that is %s",
    async (_case, answer) => {
      shellAnswering(answer);
      expect((await failureOf(invokeCommand("get_servers"))).code).toBe("INVALID-RESPONSE");
    },
  );

  it("sends an empty object when no arguments are given and drops undefined members at any depth", async () => {
    const invoke = shellAnswering({ success: true, data: { servers: [], id: "1" } });
    await invokeCommand("get_servers");
    expect(invoke).toHaveBeenLastCalledWith("get_servers", {});
    await invokeCommand("save_server", {
      request: { id: undefined, form: { ...form, command: undefined, url: null, env: { A: "1" } } },
    });
    const sent = invoke.mock.calls.at(-1)?.[1] as { request: Record<string, unknown> };
    expect(sent).toEqual({ request: { form: { name: "ab", transport: "stdio", url: null, env: { A: "1" }, discovered: form.discovered } } });
    expect("id" in sent.request).toBe(false);
    expect("command" in (sent.request.form as object)).toBe(false);
    expect(dropUndefined({ list: [1, undefined], deep: [{ a: undefined, b: 2 }] })).toEqual({ list: [1, undefined], deep: [{ b: 2 }] });
  });
});

describe("the answers are checked against each command's schema", () => {
  const tool = { name: "echo", inputSchema: { type: "object" }, annotations: { readOnlyHint: true }, outputSchema: { type: "object" } };
  const server = {
    id: "s1",
    name: "Everything",
    transport: "stdio",
    command: "npx everything",
    env: null,
    url: null,
    description: null,
    discovered: { tools: [tool], prompts: [], resources: [], resourceTemplates: [], capabilities: { tools: { listChanged: true } } },
    templateKey: null,
    createdAt: 1,
    updatedAt: 2,
  };

  it("keeps every member of what a server listed (a save sends it back) and drops unknown members of our records", async () => {
    shellAnswering({ success: true, data: { servers: [{ ...server, extra: "x" }], more: 1 } });
    const data = await invokeCommand("get_servers");
    expect(data).toEqual({ servers: [server] });
    expect(data.servers[0].discovered?.tools[0]).toEqual(tool);
    expect(data.servers[0].discovered?.capabilities).toEqual({ tools: { listChanged: true } });
  });

  it.each([
    ["a record member of the wrong type", "get_servers", { servers: [{ ...server, name: 7 }] }, "servers.0.name: expected string"],
    ["a missing list", "get_servers", {}, "servers"],
    ["a tool without a name", "get_servers", { servers: [{ ...server, discovered: { ...server.discovered, tools: [{ inputSchema: {} }] } }] }, "servers.0.discovered.tools.0.name"],
    ["events that are no list", "get_system_events", { events: [] }, "the data: expected array"],
    ["an event without its type", "get_system_events", [{ id: "e", source: "Gateway", payload: null }], "0.eventType"],
    ["an id that is no text", "save_server", { id: 5 }, "id"],
    ["an update check without its flag", "check_for_updates", { currentVersion: "1" }, "hasUpdate"],
    ["one server that is a list", "get_server", [server], "the data: expected object"],
    ["a client without its path", "get_clients", { clients: [{ id: "c", name: "C", status: "Configured", createdAt: 1, updatedAt: 1 }] }, "clients.0.configPath"],
    ["a client template without its file", "get_client_templates", { templates: [{ key: "k", name: "K", os: "linux" }] }, "templates.0.configTemplate"],
    ["a server template without its key", "get_server_template_by_key", { name: "T", description: "", transport: "stdio", command: null, env: null, url: null }, "key"],
  ])("fails with INVALID-RESPONSE, naming where, for %s", async (_case, name, data, where) => {
    shellAnswering({ success: true, data });
    const error = await failureOf(invokeCommand(name as "get_servers"));
    expect(error.code).toBe("INVALID-RESPONSE");
    expect(error.message.startsWith(`${name} returned data of the wrong shape (${where}`)).toBe(true);
  });

  it("checks the commands the screens do not call yet as strictly as the others", async () => {
    shellAnswering({ success: true, data: { ...server, extra: "x" } });
    await expect(invokeCommand("get_server", { id: "s1" })).resolves.toEqual(server);
    const template = { key: "k", name: "K", configTemplate: "{home}/.k.json", os: "linux" };
    shellAnswering({ success: true, data: { templates: [template] } });
    await expect(invokeCommand("get_client_templates")).resolves.toEqual({ templates: [template] });
    shellAnswering({ success: true, data: { anything: [1] } });
    expect((await failureOf(invokeCommand("get_clients"))).code).toBe("INVALID-RESPONSE");
  });

  it("refuses a name outside the command list without sending it", async () => {
    const invoke = shellAnswering({ success: true, data: { anything: [1] } });
    const error = await failureOf(invokeCommand("get_serverz" as CommandName as "get_servers"));
    expect([error.code, error.message]).toEqual(["UNKNOWN-COMMAND", "get_serverz is not a command of this interface"]);
    expect(invoke).not.toHaveBeenCalled();
  });
});

describe("errorText", () => {
  it.each([
    [new Error("boom"), "boom"],
    [new CommandError("X", "shown"), "shown"],
    ["plain text", "plain text"],
    [{ message: "from an object" }, "from an object"],
    [42, "42"],
  ])("of %o is %s", (error, text) => {
    expect(errorText(error)).toBe(text);
  });
});
