import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { SwitchRow } from "@/components/ui/switch-row";
import type { ClientRecord, ServerRecord } from "@/lib/schemas";
import { useUiStore } from "@/store/ui-store";
import { boxHigh } from "@/test/layout";
import { fakeShell, ok, renderWithApp } from "@/test/render";
import { ClientForm } from "./client-form";

// Every switch row drawn is a call of SwitchRow.
vi.mock("@/components/ui/switch-row", async (importOriginal) => {
  const actual = await importOriginal<typeof import("@/components/ui/switch-row")>();
  return { SwitchRow: vi.fn(actual.SwitchRow) };
});

const id = (i: number) => `s${String(i).padStart(4, "0")}`;
const server = (i: number): ServerRecord => ({
  id: id(i),
  name: `Server ${i}`,
  transport: "stdio",
  command: `node ${i}.js`,
  env: null,
  url: null,
  description: null,
  discovered: null,
  templateKey: null,
  createdAt: 1,
  updatedAt: 2,
});
const client: ClientRecord = { id: "c1", name: "Editor", status: "Detected", configPath: "/x.json", createdAt: 1, updatedAt: 2 };

function shellWith(count: number, associated: string[]) {
  return fakeShell({
    get_servers: () => ok({ servers: Array.from({ length: count }, (_, i) => server(i)) }),
    scan_clients: () => ok({ clients: [client] }),
    get_client_server_ids: () => ok({ serverIds: associated }),
    update_client: () => ok(),
    set_client_server_ids: () => ok(),
  });
}

const switchOf = (i: number) => screen.getByRole("switch", { name: new RegExp(`^Server ${i} stdio`) });
const states = () => Object.fromEntries(screen.getAllByRole("switch").map((s) => [s.id, s.getAttribute("aria-checked")]));

beforeEach(() => {
  useUiStore.setState({ selection: { kind: "client", mode: "edit", id: client.id } });
});

describe("the client form's switches", () => {
  it("with 1,500 servers builds the rows near the body, and a flip draws only its own row", async () => {
    const user = userEvent.setup();
    boxHigh(600);
    shellWith(1500, [id(2)]);
    renderWithApp(<ClientForm id={client.id} />);
    await screen.findByRole("switch", { name: /^Server 0 stdio/ });
    expect(screen.getAllByRole("switch").length).toBeLessThan(40);
    expect(switchOf(2)).toHaveAttribute("aria-checked", "true");
    expect(switchOf(0).closest("li")).toHaveAttribute("aria-setsize", "1500");

    act(() => switchOf(5).focus());
    const before = states();
    vi.mocked(SwitchRow).mockClear();
    await user.keyboard(" ");
    expect(switchOf(5)).toHaveAttribute("aria-checked", "true");
    const after = states();
    expect(Object.keys(after).filter((key) => after[key] !== before[key])).toEqual([`client-server-${id(5)}`]);
    expect(vi.mocked(SwitchRow).mock.calls.map(([props]) => props.id)).toEqual([`client-server-${id(5)}`]);
  });

  it("saves the chosen servers in their order: the stored ones as they were, one switched on at the end, one switched off gone", async () => {
    const user = userEvent.setup();
    boxHigh(600);
    // "gone" names no listed server: it stays as it is.
    const shell = shellWith(10, [id(3), "gone", id(1)]);
    renderWithApp(<ClientForm id={client.id} />);
    await screen.findByRole("switch", { name: /^Server 0 stdio/ });
    await user.click(switchOf(3));
    await user.click(switchOf(7));
    await user.click(switchOf(3));
    await user.click(switchOf(1));
    await user.click(screen.getByRole("button", { name: "Save changes" }));
    await waitFor(() => expect(shell.callsOf("set_client_server_ids")).toHaveLength(1));
    expect(shell.callsOf("update_client")).toEqual([{ id: client.id, form: { name: "Editor" } }]);
    expect(shell.callsOf("set_client_server_ids")).toEqual([{ request: { clientId: client.id, serverIds: ["gone", id(7), id(3)] } }]);
    expect(within(document.body).queryByText("Could not update client")).toBeNull();
  });
});
