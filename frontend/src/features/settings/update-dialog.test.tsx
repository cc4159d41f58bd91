import { act, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import { queryKeys } from "@/lib/query-keys";
import { fakeShell, ok, renderWithApp, wholeText } from "@/test/render";
import { useUiStore } from "@/store/ui-store";
import { UpdateDialog } from "./update-dialog";

const update = (version: string, releaseNotes = "") => ({
  hasUpdate: true,
  currentVersion: "0.0.39",
  availableVersion: version,
  releaseDate: "",
  releaseNotes,
});

beforeEach(() => {
  useUiStore.setState({ checkForUpdatesOnStartup: true });
});

describe("the update dialog", () => {
  it("stays closed for a dismissed version and opens again for another", async () => {
    const user = userEvent.setup();
    let offered = update("2.0.0", "<b>bold</b>\nline two");
    fakeShell({ check_for_updates: () => ok(offered) });
    const { queryClient } = renderWithApp(<UpdateDialog />);

    expect(await screen.findByText(wholeText("QuillMesh 2.0.0 is available"))).toBeInTheDocument();
    expect(screen.getByText(wholeText("You are running 0.0.39."))).toBeInTheDocument();
    expect(screen.getByLabelText("Release notes").textContent).toBe("<b>bold</b>\nline two");
    await user.click(screen.getByRole("button", { name: "Later" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).not.toBeInTheDocument());

    await act(() => queryClient.refetchQueries({ queryKey: queryKeys.updateCheck }));
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();

    offered = update("2.1.0");
    await act(() => queryClient.refetchQueries({ queryKey: queryKeys.updateCheck }));
    expect(await screen.findByText(wholeText("QuillMesh 2.1.0 is available"))).toBeInTheDocument();
    expect(screen.getByText("No release notes were provided.")).toBeInTheDocument();
  });

  it("opens by itself over the focused control and gives the focus back to it", async () => {
    const user = userEvent.setup();
    fakeShell({ check_for_updates: () => ok(update("2.0.0")) });
    renderWithApp(
      <>
        <button type="button">Add server</button>
        <UpdateDialog />
      </>,
    );
    const before = screen.getByRole("button", { name: "Add server" });
    before.focus();
    await screen.findByRole("dialog");
    await waitFor(() => expect(before).not.toHaveFocus());
    await user.click(screen.getByRole("button", { name: "Later" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).not.toBeInTheDocument());
    await waitFor(() => expect(before).toHaveFocus());
  });

  it("runs no check by itself while the preference is off", async () => {
    useUiStore.setState({ checkForUpdatesOnStartup: false });
    const shell = fakeShell({ check_for_updates: () => ok(update("2.0.0")) });
    renderWithApp(<UpdateDialog />);
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(shell.callsOf("check_for_updates")).toHaveLength(0);
  });
});
