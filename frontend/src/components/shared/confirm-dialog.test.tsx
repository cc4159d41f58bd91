import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { ConfirmDialog } from "./confirm-dialog";

// A list row that opens a controlled dialog, as a view's Remove button
// does, and a way to build the row anew while the dialog is open.
let rebuildRow = () => {};
function RowWithDialog() {
  const [open, setOpen] = useState(false);
  const [generation, setGeneration] = useState(0);
  rebuildRow = () => setGeneration((value) => value + 1);
  return (
    <>
      <button type="button">Before</button>
      <ul aria-label="Rows" data-focus-scope="">
        <li key={generation}>
          <button type="button" data-roving-index={0} tabIndex={0} onClick={() => setOpen(true)}>
            Remove row
          </button>
        </li>
      </ul>
      <ConfirmDialog
        open={open}
        onOpenChange={setOpen}
        title="Remove row?"
        description="The row goes."
        confirmLabel="Remove"
        onConfirm={async () => {}}
      />
    </>
  );
}

const row = () => screen.getByRole("button", { name: "Remove row" });
const user = () => userEvent.setup();

describe("a dialog gives the focus back on close", () => {
  const opened = {
    // Enter on the focused row.
    "by key": async () => {
      row().focus();
      await user().keyboard("{Enter}");
    },
    // A press that leaves the focus where it was, as a click in WebKit does.
    "by a pointer that focuses nothing": async () => {
      screen.getByRole("button", { name: "Before" }).focus();
      fireEvent.pointerDown(row());
      fireEvent.click(row());
    },
  };
  const closed = {
    Escape: () => user().keyboard("{Escape}"),
    Cancel: () => user().click(screen.getByRole("button", { name: "Cancel" })),
    Close: () => user().click(screen.getByRole("button", { name: "Close" })),
  };
  const cases = Object.keys(opened).flatMap((how) => Object.keys(closed).map((close) => [how, close] as const));

  it.each(cases)("opened %s and closed with %s, to the control that opened it", async (how, close) => {
    render(<RowWithDialog />);
    await opened[how as keyof typeof opened]();
    expect(await screen.findByRole("button", { name: "Cancel" })).toHaveFocus();
    await closed[close as keyof typeof closed]();
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(row()).toHaveFocus());
  });

  it("to the row built anew in its place when the one that opened it is gone", async () => {
    render(<RowWithDialog />);
    const first = row();
    first.focus();
    await user().keyboard("{Enter}");
    await screen.findByRole("dialog", { name: "Remove row?" });
    act(() => rebuildRow());
    expect(first.isConnected).toBe(false);
    await user().keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(row()).toHaveFocus());
  });
});
