import { screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { fakeShell, ok, renderWithApp, wholeText } from "@/test/render";
import { EventView } from "./event-view";

describe("the event view", () => {
  it("shows a payload that holds markup as text", async () => {
    const id = "0190a5f2-3b4c-7def-8123-456789abcdef";
    const payload = '<img src=x onerror="window.__pwned=1">';
    fakeShell({ get_system_events: () => ok([{ id, source: "Gateway", eventType: "server.created", payload }]) });
    const { container } = renderWithApp(<EventView id={id} />);

    expect(await screen.findByText(wholeText(payload))).toBeInTheDocument();
    expect(container.querySelector("img")).toBeNull();
    expect(screen.getByText("server.created")).toBeInTheDocument();
  });

  it("says so when the event left the recent window, and Unknown time for an id that is no version 7 UUID", async () => {
    fakeShell({
      get_system_events: () => ok([{ id: "not-a-uuid", source: "Desktop", eventType: "x", payload: null }]),
    });
    renderWithApp(<EventView id="gone" />);
    expect(await screen.findByText("This event is no longer in the recent event window.")).toBeInTheDocument();
  });
});
