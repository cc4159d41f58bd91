import { screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import { failed, fakeShell, ok, renderWithApp, wholeText } from "@/test/render";
import type { ServerRecord } from "@/lib/schemas";
import { useUiStore } from "@/store/ui-store";
import { ServerCreateForm, ServerEditForm } from "./server-form";

const formFinding = "At least one capability (tool, prompt, resource, template) must be discovered before saving.";
const discovered = {
  tools: [{ name: "echo", inputSchema: { type: "object" } }, { name: "add" }, { name: "sum" }],
  prompts: [{ name: "greet", arguments: [{ name: "who", required: true }] }],
  resources: [],
  resourceTemplates: [],
  capabilities: { tools: {} },
};

const record: ServerRecord = {
  id: "s1",
  name: "Everything",
  transport: "stdio",
  command: "npx everything",
  env: { API_KEY: "secret" },
  url: null,
  description: null,
  discovered,
  templateKey: null,
  createdAt: 1,
  updatedAt: 2,
};

beforeEach(() => {
  useUiStore.setState({ selection: { kind: "none" } });
});

describe("the server form", () => {
  it("lists the whole-form finding of a save made before discovery beside the buttons", async () => {
    const user = userEvent.setup();
    const shell = fakeShell({
      save_server: () => failed("VALIDATION_ERROR", "VALIDATION_ERROR", { _form: formFinding }),
    });
    renderWithApp(<ServerCreateForm transport="stdio" />);

    await user.type(screen.getByLabelText("Name"), "Everything");
    await user.type(screen.getByLabelText("Command"), "npx everything");
    await user.click(screen.getByRole("button", { name: "Add server" }));

    const problems = await screen.findByRole("alert", { name: "Problems with this server" });
    expect(problems).toHaveTextContent(formFinding);
    expect(await screen.findByText("Could not add server")).toBeInTheDocument();
    const [args] = shell.callsOf("save_server");
    expect(args).toEqual({
      request: {
        form: { name: "Everything", transport: "stdio", command: "npx everything", description: "", discovered: expect.any(Object) },
      },
    });
  });

  it("asks for a name before sending anything, and shows the command layer's name message under Name", async () => {
    const user = userEvent.setup();
    const shell = fakeShell({
      save_server: () => failed("VALIDATION_ERROR", "VALIDATION_ERROR", { name: "length is lower than 2" }),
    });
    renderWithApp(<ServerCreateForm transport="stdio" />);

    await user.click(screen.getByRole("button", { name: "Add server" }));
    expect(await screen.findByText("Enter a server name.")).toBeInTheDocument();
    expect(screen.getByLabelText("Name")).toHaveFocus();
    expect(shell.callsOf("save_server")).toHaveLength(0);

    await user.type(screen.getByLabelText("Name"), "x");
    expect(screen.queryByText("Enter a server name.")).not.toBeInTheDocument();
    await user.keyboard("{Enter}");
    expect(await screen.findByText("length is lower than 2")).toBeInTheDocument();
    expect(screen.getByLabelText("Name")).toHaveAttribute("aria-invalid", "true");
  });

  it("clears a discovery once when the endpoint changes, with the info toast", async () => {
    const user = userEvent.setup();
    fakeShell({ get_servers: () => ok({ servers: [record] }) });
    renderWithApp(<ServerEditForm id="s1" />);

    const command = await screen.findByLabelText("Command");
    expect(screen.getByRole("button", { name: /Tools/ })).toHaveTextContent("3");
    await user.type(command, "x");
    expect(await screen.findByText("Discovery cleared")).toBeInTheDocument();
    expect(screen.getByText("No resources discovered yet.")).toBeInTheDocument();
    await user.type(command, "y");
    expect(screen.getAllByText("Discovery cleared")).toHaveLength(1);
  });

  it("discovers with the form as it stands and shows the result", async () => {
    const user = userEvent.setup();
    const shell = fakeShell({ discover_resources: () => ok({ discovered }) });
    renderWithApp(<ServerCreateForm transport="http" />);

    const discover = screen.getByRole("button", { name: "Discover" });
    expect(discover).toBeDisabled();
    expect(screen.queryByLabelText("Command")).not.toBeInTheDocument();
    await user.type(screen.getByLabelText("URL"), "http://127.0.0.1:9/mcp");
    await user.click(discover);

    expect(await screen.findByText("4 resources found")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Prompts/ })).toHaveTextContent("1");
    expect(screen.getByRole("button", { name: /Resources/ })).toBeDisabled();
    expect(shell.callsOf("discover_resources")[0]).toEqual({
      request: { form: { name: "", transport: "http", url: "http://127.0.0.1:9/mcp", description: "", discovered: expect.any(Object) } },
    });
  });

  it("sends the environment as the editor makes it and removes it when every row goes", async () => {
    const user = userEvent.setup();
    const shell = fakeShell({ get_servers: () => ok({ servers: [record] }), save_server: () => ok({ id: "s1" }) });
    renderWithApp(<ServerEditForm id="s1" />);

    const value = await screen.findByLabelText("Environment variable value");
    expect(value).toHaveAttribute("type", "password");
    await user.click(screen.getByRole("button", { name: "Add variable" }));
    const names = screen.getAllByLabelText("Environment variable name");
    await user.type(names[1], "my_var");
    expect(names[1]).toHaveValue("MY_VAR");
    await user.type(screen.getAllByLabelText("Environment variable value")[1], "v");
    await user.click(screen.getByRole("button", { name: "Add variable" }));
    await user.type(screen.getAllByLabelText("Environment variable name")[2], "   ");
    await user.click(screen.getByRole("button", { name: "Save changes" }));
    await waitFor(() => expect(shell.callsOf("save_server")).toHaveLength(1));
    const first = shell.callsOf("save_server")[0] as { request: { id: string; form: Record<string, unknown> } };
    expect(first.request.id).toBe("s1");
    expect(first.request.form.env).toEqual({ API_KEY: "secret", MY_VAR: "v" });
    expect(first.request.form.description).toBeNull();
    expect(first.request.form.url).toBeNull();
  });

  it("sends no environment after every row of an edited server is removed", async () => {
    const user = userEvent.setup();
    const shell = fakeShell({ get_servers: () => ok({ servers: [record] }), save_server: () => ok({ id: "s1" }) });
    renderWithApp(<ServerEditForm id="s1" />);

    await user.click(await screen.findByRole("button", { name: "Remove environment variable" }));
    expect(screen.getByText("No environment variables.")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Save changes" }));
    await waitFor(() => expect(shell.callsOf("save_server")).toHaveLength(1));
    const form = (shell.callsOf("save_server")[0] as { request: { form: Record<string, unknown> } }).request.form;
    expect("env" in form).toBe(false);
    expect(useUiStore.getState().selection).toEqual({ kind: "server", mode: "view", id: "s1" });
  });

  it("starts a template's form with the template's values and its text variables", async () => {
    fakeShell({
      get_server_templates: () =>
        ok({
          templates: [
            {
              key: "fs",
              name: "Filesystem",
              description: "Files",
              transport: "stdio",
              command: "npx fs",
              env: '{"ROOT":"/tmp","MODE":"ro","PORT":1}',
              url: null,
            },
          ],
        }),
    });
    renderWithApp(<ServerCreateForm transport="stdio" templateKey="fs" />);
    expect(await screen.findByText(wholeText("Add Filesystem"))).toBeInTheDocument();
    expect(screen.getByLabelText("Command")).toHaveValue("npx fs");
    const names = screen.getAllByLabelText("Environment variable name").map((input) => (input as HTMLInputElement).value);
    expect(names).toEqual(["ROOT", "MODE"]);
  });

  it("opens a blank creation when the template cannot be read", async () => {
    fakeShell({ get_server_templates: () => failed("DB_QUERY_ERROR", "Failed to fetch templates") });
    renderWithApp(<ServerCreateForm transport="http" templateKey="fs" />);
    expect(await screen.findByLabelText("URL")).toHaveValue("");
    expect(screen.getByRole("heading", { name: "Add server" })).toBeInTheDocument();
    expect(screen.getByText("HTTP server")).toBeInTheDocument();
  });
});
