// Where the keyboard focus goes back to when something that took it closes
// (the details area, a dialog): to what opened it, or, when that element is
// gone (the row of a removed server, a row built anew), to the nearest list
// or section around it that is still there (marked `data-focus-scope`), and
// last to the Overview's heading.

export const focusScopeAttribute = "data-focus-scope";
export const overviewHeadingId = "overview-heading";

const focusableSelector =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/// The control an event's target stands in (a press on a button's icon is a
/// press on the button), or null.
export function controlAt(target: EventTarget | null): HTMLElement | null {
  if (!(target instanceof Element)) return null;
  return target.closest<HTMLElement>("button, a[href], input, textarea, select, [tabindex]");
}

/// Whether the focus has nowhere meaningful to be: on the page itself, or
/// on an element that has left the page.
export function focusIsLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || active === document.documentElement || !active.isConnected;
}

/// Whether the focus can be put on `element`: on the page, enabled, shown.
export function isFocusable(element: Element | null | undefined): element is HTMLElement {
  if (!(element instanceof HTMLElement) || !element.isConnected) return false;
  return !element.matches(":disabled") && element.closest("[hidden], [inert]") === null;
}

/// What the focus is given back to, `opener` and `scopes` (its sections,
/// nearest first) noted when it was taken.
export function focusReturnTarget(opener: HTMLElement | null, scopes: readonly Element[]): HTMLElement | null {
  if (isFocusable(opener)) return opener;
  for (const scope of scopes) {
    if (!scope.isConnected) continue;
    // A roving list's stop first, then the first control of the section.
    const stop = scope.querySelector('[data-roving-index][tabindex="0"]');
    if (isFocusable(stop)) return stop;
    const first = [...scope.querySelectorAll(focusableSelector)].find(isFocusable);
    if (first) return first;
  }
  const heading = document.getElementById(overviewHeadingId);
  return heading instanceof HTMLElement ? heading : null;
}

/// Puts the focus on `element`, scrolled into view by its nearest edge as
/// every engine does alike (focus alone may centre it, moving a list that
/// showed it already).
export function focusInView(element: HTMLElement) {
  element.scrollIntoView({ block: "nearest", inline: "nearest" });
  element.focus({ preventScroll: true });
}

/// The sections around an element, nearest first.
export function focusScopesOf(element: Element): Element[] {
  const scopes: Element[] = [];
  for (let scope = element.closest(`[${focusScopeAttribute}]`); scope; scope = scope.parentElement?.closest(`[${focusScopeAttribute}]`) ?? null) {
    scopes.push(scope);
  }
  return scopes;
}
