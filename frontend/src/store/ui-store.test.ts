import { beforeEach, describe, expect, it } from "vitest";
import { defaultPreferences, preferencesKey, readStoredPreferences, useUiStore } from "./ui-store";

const initial = useUiStore.getState();

beforeEach(() => {
  window.localStorage.clear();
  useUiStore.setState(initial, true);
});

function stored(): unknown {
  const text = window.localStorage.getItem(preferencesKey);
  return text === null ? null : JSON.parse(text);
}

async function restoreFrom(text: string | null) {
  if (text !== null) window.localStorage.setItem(preferencesKey, text);
  await useUiStore.persist.rehydrate();
}

describe("the preferences store", () => {
  it("lays a stored version 1 record over the defaults", async () => {
    await restoreFrom(JSON.stringify({ state: { leftSidebarCollapsed: true, eventsExpanded: false }, version: 1 }));
    const state = useUiStore.getState();
    expect(state.leftSidebarCollapsed).toBe(true);
    expect(state.eventsExpanded).toBe(false);
    expect(state.serversExpanded).toBe(true);
    expect(useUiStore.persist.hasHydrated()).toBe(true);
  });

  it.each([
    ["of version 2", JSON.stringify({ state: { leftSidebarCollapsed: true, serversExpanded: false }, version: 2 })],
    ["that is not JSON", "{not json"],
    ["that is a JSON array", "[true]"],
  ])("ignores a stored record %s until the next change overwrites it with version 1", async (_case, text) => {
    await restoreFrom(text);
    const state = useUiStore.getState();
    expect({ collapsed: state.leftSidebarCollapsed, servers: state.serversExpanded }).toEqual({ collapsed: false, servers: true });
    expect(useUiStore.persist.hasHydrated()).toBe(true);
    expect(window.localStorage.getItem(preferencesKey)).toBe(text);

    useUiStore.getState().setClientsExpanded(false);
    expect(stored()).toEqual({ state: { ...defaultPreferences, clientsExpanded: false }, version: 1 });
  });

  it("writes exactly the six preferences, in their order, and never the selection", () => {
    useUiStore.getState().select({ kind: "server", mode: "view", id: "s1" });
    useUiStore.getState().toggleLeftSidebar();
    const text = window.localStorage.getItem(preferencesKey) ?? "";
    expect(Object.keys(JSON.parse(text).state)).toEqual([
      "leftSidebarCollapsed",
      "serversExpanded",
      "clientsExpanded",
      "eventsExpanded",
      "templatesExpanded",
      "checkForUpdatesOnStartup",
    ]);
    expect(text).not.toContain("selection");
    expect(JSON.parse(text).state.leftSidebarCollapsed).toBe(true);
  });

  it("takes nothing from a stored record but the six booleans", async () => {
    await restoreFrom(
      JSON.stringify({
        state: { selection: { kind: "settings" }, select: 1, serversExpanded: "no", clientsExpanded: false },
        version: 1,
      }),
    );
    const state = useUiStore.getState();
    expect(state.selection).toEqual({ kind: "none" });
    expect(typeof state.select).toBe("function");
    expect(state.serversExpanded).toBe(true);
    expect(state.clientsExpanded).toBe(false);
  });

  it("reads a record without a version as the current one", () => {
    expect(readStoredPreferences(JSON.stringify({ state: { templatesExpanded: false } }))).toEqual({ templatesExpanded: false });
    expect(readStoredPreferences(null)).toBeUndefined();
  });

  it("keeps working in memory when local storage refuses access", async () => {
    const original = Object.getOwnPropertyDescriptor(window, "localStorage");
    Object.defineProperty(window, "localStorage", {
      configurable: true,
      get() {
        throw new DOMException("denied", "SecurityError");
      },
    });
    try {
      await useUiStore.persist.rehydrate();
      useUiStore.getState().toggleLeftSidebar();
      expect(useUiStore.getState().leftSidebarCollapsed).toBe(true);
    } finally {
      if (original) Object.defineProperty(window, "localStorage", original);
    }
  });
});
