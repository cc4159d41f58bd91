import { type ReactNode, useEffect, useLayoutEffect, useMemo, useRef } from "react";
import { type DetailsFocus, DetailsFocusContext, panelFocusTarget } from "@/components/shared/details-focus";
import { controlAt, focusInView, focusIsLost, focusReturnTarget, focusScopesOf } from "@/lib/focus-return";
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
  const key = details?.key;

  // The last control focused or pressed outside the area (and outside its
  // dialogs and the toasts), with the sections around it: what the focus
  // goes back to when the area closes. A pointer press counts too, since
  // WebKit does not focus a button that is clicked.
  const opener = useRef<{ element: HTMLElement; scopes: Element[] } | null>(null);
  useEffect(() => {
    const note = (event: Event) => {
      const control = controlAt(event.target);
      // By the markup, not by a ref: a view focuses its field while it is
      // being shown, before the area's ref is set.
      if (!control || control.closest("[data-details-area], [role=dialog], [role=alertdialog], [data-sonner-toaster]")) return;
      opener.current = { element: control, scopes: focusScopesOf(control) };
    };
    document.addEventListener("focusin", note);
    document.addEventListener("pointerdown", note);
    return () => {
      document.removeEventListener("focusin", note);
      document.removeEventListener("pointerdown", note);
    };
  }, []);

  // The target whose view has not taken the focus yet; and whether one of
  // its panels has (a loading placeholder, which hands it on).
  const pending = useRef<{ key: string; offered: boolean } | null>(null);
  const shownKey = useRef<string | undefined>(undefined);
  if (shownKey.current !== key) {
    pending.current = key === undefined ? null : { key, offered: false };
  }
  useLayoutEffect(() => {
    const before = shownKey.current;
    shownKey.current = key;
    if (key === undefined && before !== undefined && focusIsLost()) {
      const target = focusReturnTarget(opener.current?.element ?? null, opener.current?.scopes ?? []);
      if (target) focusInView(target);
    }
  }, [key]);

  const focus = useMemo<DetailsFocus>(
    () => ({
      panelShown(panel, final) {
        const wanted = pending.current;
        if (!wanted) return;
        // A later panel of the target (the view after its placeholder) takes
        // the focus only if nobody moved it elsewhere meanwhile.
        if (wanted.offered && !focusIsLost() && !panel.closest("[data-details-area]")?.contains(document.activeElement)) {
          pending.current = null;
          return;
        }
        panelFocusTarget(panel)?.focus();
        wanted.offered = true;
        if (final) pending.current = null;
      },
    }),
    [],
  );

  if (!details) return null;
  return (
    <aside
      data-details-area=""
      aria-label="Details"
      className="relative z-10 h-full w-[min(42rem,46vw)] shrink-0 border-l bg-background shadow-lg"
    >
      <DetailsFocusContext.Provider value={focus}>
        <div key={details.key} className="h-full">
          {details.view}
        </div>
      </DetailsFocusContext.Provider>
    </aside>
  );
}
