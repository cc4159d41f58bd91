import type { ComponentProps } from "react";

/// A list that assistive technology reads as a list in every engine. Lists
/// here are drawn without markers, and WebKit exposes such a list, named or
/// not, as a plain group unless it stands in a navigation landmark; the role
/// keeps it a list.
export function List(props: ComponentProps<"ul">) {
  return <ul role="list" {...props} />;
}

/// Has WebKit read every list on the page anew. It settles whether a list is
/// a list while a modal dialog hides the page from assistive technology (a
/// group then, its items hidden) and keeps that once the dialog has gone,
/// until the list's role changes; a dialog calls this once it has closed.
export function exposeListsAgain() {
  for (const list of document.querySelectorAll('[role="list"]')) {
    list.removeAttribute("role");
    list.setAttribute("role", "list");
  }
}
