import type { ReactNode } from "react";
import { type Selection, useUiStore } from "@/store/ui-store";
import { ClientForm } from "../clients/client-form";
import { ClientView } from "../clients/client-view";
import { EventView } from "../events/event-view";
import { ServerCreateForm, ServerEditForm } from "../servers/server-form";
import { ServerView } from "../servers/server-view";
import { SettingsView } from "../settings/settings-view";

/// The view of a selection, keyed so that a different target builds a
/// fresh one (no form state carries over).
export function detailsView(selection: Selection): { key: string; view: ReactNode } | undefined {
  switch (selection.kind) {
    case "none":
      return undefined;
    case "server":
      if (selection.mode === "create") {
        return {
          key: `server-create:${selection.transport}:${selection.templateKey ?? ""}`,
          view: <ServerCreateForm transport={selection.transport} templateKey={selection.templateKey} />,
        };
      }
      return selection.mode === "edit"
        ? { key: `server-edit:${selection.id}`, view: <ServerEditForm id={selection.id} /> }
        : { key: `server-view:${selection.id}`, view: <ServerView id={selection.id} /> };
    case "client":
      return selection.mode === "edit"
        ? { key: `client-edit:${selection.id}`, view: <ClientForm id={selection.id} /> }
        : { key: `client-view:${selection.id}`, view: <ClientView id={selection.id} /> };
    case "event":
      return { key: `event:${selection.id}`, view: <EventView id={selection.id} /> };
    case "settings":
      return { key: "settings", view: <SettingsView /> };
  }
}

export function DetailsArea() {
  const selection = useUiStore((state) => state.selection);
  const details = detailsView(selection);
  if (!details) return null;
  return (
    <aside
      aria-label="Details"
      className="relative z-10 h-full w-[min(42rem,46vw)] shrink-0 border-l bg-background shadow-lg"
    >
      <div key={details.key} className="h-full">
        {details.view}
      </div>
    </aside>
  );
}
