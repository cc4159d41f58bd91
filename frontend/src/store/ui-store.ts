// The interface's preferences (persisted under "quillmesh-ui" as
// {state, version: 1}) and the selection that drives the details area (not
// persisted). The store is restored by the layout, not at start-up.
import { create } from "zustand";
import { type PersistStorage, type StorageValue, persist } from "zustand/middleware";
import type { Transport } from "@/lib/schemas";

export type Selection =
  | { kind: "none" }
  | { kind: "server"; mode: "view" | "edit"; id: string }
  | { kind: "server"; mode: "create"; transport: Transport; templateKey?: string }
  | { kind: "client"; mode: "view" | "edit"; id: string }
  | { kind: "event"; id: string }
  | { kind: "settings" };

export interface Preferences {
  leftSidebarCollapsed: boolean;
  serversExpanded: boolean;
  clientsExpanded: boolean;
  eventsExpanded: boolean;
  templatesExpanded: boolean;
  checkForUpdatesOnStartup: boolean;
}

export interface UiState extends Preferences {
  selection: Selection;
  select(selection: Selection): void;
  closeDetails(): void;
  toggleLeftSidebar(): void;
  setServersExpanded(value: boolean): void;
  setClientsExpanded(value: boolean): void;
  setEventsExpanded(value: boolean): void;
  setTemplatesExpanded(value: boolean): void;
  setCheckForUpdatesOnStartup(value: boolean): void;
}

export const preferencesKey = "quillmesh-ui";
export const preferencesVersion = 1;

export const defaultPreferences: Preferences = {
  leftSidebarCollapsed: false,
  serversExpanded: true,
  clientsExpanded: true,
  eventsExpanded: true,
  templatesExpanded: true,
  checkForUpdatesOnStartup: true,
};

const preferenceNames = Object.keys(defaultPreferences) as (keyof Preferences)[];

/// The persisted fields of a state, in their stored order.
export function pickPreferences(state: Preferences): Preferences {
  const out = {} as Preferences;
  for (const name of preferenceNames) out[name] = state[name];
  return out;
}

/// The stored preferences that may be laid over the defaults: the known
/// fields holding booleans, nothing else (a stored record can never replace
/// the selection or the actions). Undefined when the record is to be ignored:
/// missing, not JSON, not an object, or of a version other than 1.
export function readStoredPreferences(text: string | null): Partial<Preferences> | undefined {
  if (text === null) return undefined;
  let record: unknown;
  try {
    record = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (record === null || typeof record !== "object" || Array.isArray(record)) return undefined;
  const { state, version } = record as { state?: unknown; version?: unknown };
  if (typeof version === "number" && version !== preferencesVersion) return undefined;
  if (state === null || typeof state !== "object" || Array.isArray(state)) return {};
  const out: Partial<Preferences> = {};
  for (const name of preferenceNames) {
    const value = (state as Record<string, unknown>)[name];
    if (typeof value === "boolean") out[name] = value;
  }
  return out;
}

// Local storage that may be missing or refuse access: preferences then last
// until the program closes, and nothing is reported.
const preferencesStorage: PersistStorage<Preferences> = {
  getItem(name) {
    let text: string | null = null;
    try {
      text = window.localStorage.getItem(name);
    } catch {
      return null;
    }
    const state = readStoredPreferences(text);
    return state === undefined ? null : ({ state, version: preferencesVersion } as StorageValue<Preferences>);
  },
  setItem(name, value) {
    try {
      window.localStorage.setItem(name, JSON.stringify({ state: value.state, version: preferencesVersion }));
    } catch {
      // Not available: kept in memory only.
    }
  },
  removeItem(name) {
    try {
      window.localStorage.removeItem(name);
    } catch {
      // Not available.
    }
  },
};

export const useUiStore = create<UiState>()(
  persist(
    (set) => ({
      ...defaultPreferences,
      selection: { kind: "none" },
      select: (selection) => set({ selection }),
      closeDetails: () => set({ selection: { kind: "none" } }),
      toggleLeftSidebar: () => set((state) => ({ leftSidebarCollapsed: !state.leftSidebarCollapsed })),
      setServersExpanded: (serversExpanded) => set({ serversExpanded }),
      setClientsExpanded: (clientsExpanded) => set({ clientsExpanded }),
      setEventsExpanded: (eventsExpanded) => set({ eventsExpanded }),
      setTemplatesExpanded: (templatesExpanded) => set({ templatesExpanded }),
      setCheckForUpdatesOnStartup: (checkForUpdatesOnStartup) => set({ checkForUpdatesOnStartup }),
    }),
    {
      name: preferencesKey,
      version: preferencesVersion,
      storage: preferencesStorage,
      skipHydration: true,
      partialize: (state) => pickPreferences(state),
      merge: (stored, current) => ({ ...current, ...(stored as Partial<Preferences>) }),
    },
  ),
);

/// Restores the preferences once; resolves when the store counts as restored
/// (also when nothing usable was stored).
export async function restorePreferences(): Promise<void> {
  if (useUiStore.persist.hasHydrated()) return;
  try {
    await useUiStore.persist.rehydrate();
  } catch {
    // The defaults stay.
  }
}
