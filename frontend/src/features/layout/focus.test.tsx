import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import type { ServerRecord } from "@/lib/schemas";
import { useUiStore } from "@/store/ui-store";
import { fakeShell, ok, renderWithApp } from "@/test/render";
import { AppLayout } from "./app-layout";

const server = (id: string, name: string): ServerRecord => ({
  id,
  name,
  transport: "stdio",
  command: `node ${id}.js`,
  env: null,
  url: null,
  description: null,
  discovered: { tools: [{ name: "echo", inputSchema: {} }], prompts: [], resources: [], resourceTemplates: [], capabilities: {} },
  templateKey: null,
  createdAt: 1,
  updatedAt: 2,
});

function shellWith(servers: ServerRecord[]) {
  let stored = servers;
  return fakeShell({
    get_servers: () => ok({ servers: stored }),
    get_server_templates: () => ok({ templates: [] }),
    scan_clients: () => ok({ clients: [] }),
    get_system_events: () => ok([]),
    check_for_updates: () =>
      ok({ hasUpdate: false, currentVersion: "1.0.0", availableVersion: "1.0.0", releaseDate: "", releaseNotes: "" }),
    remove_server: ({ id }) => {
      stored = stored.filter((candidate) => candidate.id !== id);
      return ok();
    },
  });
}

const entities = () => screen.getByRole("navigation", { name: "Entities" });
const details = () => screen.getByRole("complementary", { name: "Details" });

beforeEach(() => {
  useUiStore.setState({ selection: { kind: "none" }, leftSidebarCollapsed: false, serversExpanded: true, clientsExpanded: true });
});

describe("the focus follows what the user opens and closes", () => {
  it("moves into an opened view and back to the row that opened it", async () => {
    const user = userEvent.setup();
    shellWith([server("s1", "Alpha"), server("s2", "Beta")]);
    renderWithApp(<AppLayout />);
    const beta = await within(await screen.findByRole("list", { name: "Servers" })).findByRole("button", { name: "Beta" });

    beta.focus();
    await user.keyboard("{Enter}");
    expect(await within(details()).findByRole("heading", { name: "Beta" })).toHaveFocus();
    await user.click(within(details()).getByRole("button", { name: "Close details" }));
    expect(within(entities()).getByRole("button", { name: "Beta" })).toHaveFocus();
  });

  it("puts a new form's first field in focus, and Cancel gives it back to Add server", async () => {
    const user = userEvent.setup();
    shellWith([]);
    renderWithApp(<AppLayout />);
    await within(entities()).findByText("No servers yet");
    const add = within(entities()).getByRole("button", { name: "Add server" });
    add.focus();
    await user.keyboard("{Enter}");
    expect(within(details()).getByLabelText("Name")).toHaveFocus();
    await user.click(within(details()).getByRole("button", { name: "Cancel" }));
    expect(add).toHaveFocus();
  });

  it("after a removal gives the focus to the removed row's neighbour in its list, then to its section", async () => {
    const user = userEvent.setup();
    shellWith([server("s1", "Alpha"), server("s2", "Beta"), server("s3", "Gamma"), server("s4", "Delta")]);
    renderWithApp(<AppLayout />);
    // Opened by the keyboard (the row focused), or by a click that, as in
    // WebKit, leaves the focus where it was (the row is only the selected one).
    const remove = async (name: string, opened: "keyboard" | "pointer") => {
      const row = await within(entities()).findByRole("button", { name });
      if (opened === "keyboard") {
        row.focus();
        await user.keyboard("{Enter}");
      } else {
        fireEvent.pointerDown(row);
        fireEvent.click(row);
      }
      await user.click(await within(details()).findByRole("button", { name: `Remove ${name}` }));
      await user.click(await screen.findByRole("button", { name: "Remove server" }));
      await waitFor(() => expect(screen.queryByRole("complementary", { name: "Details" })).toBeNull());
    };
    const focusedRow = (name: string) => waitFor(() => expect(within(entities()).getByRole("button", { name })).toHaveFocus());

    await remove("Beta", "keyboard");
    await focusedRow("Gamma");
    await remove("Delta", "pointer");
    await focusedRow("Gamma");
    await remove("Gamma", "pointer");
    await focusedRow("Alpha");
    await remove("Alpha", "keyboard");
    // No list any more: the section's first control.
    await waitFor(() => expect(document.activeElement?.textContent).toMatch(/^Servers/));
  }, 60_000);  // some 7 s on a quiet machine; the whole suite runs beside it in make test
});
