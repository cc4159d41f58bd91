import { screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { fakeShell, ok, renderWithApp } from "@/test/render";
import { ServerView } from "./server-view";

describe("the server view", () => {
  it("shows an answer of the wrong shape as the read's error, naming where it departs", async () => {
    fakeShell({ get_servers: () => ok({ servers: [{ id: "s1", name: 7 }] }) });
    renderWithApp(<ServerView id="s1" />);
    expect(await screen.findByRole("alert")).toHaveTextContent(
      "get_servers returned data of the wrong shape (servers.0.name: expected string)",
    );
  });
});
