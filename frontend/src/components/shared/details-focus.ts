// Where the keyboard focus goes when the details area opens a view and when
// it closes. Opening a view (a new target) moves the focus into it: to the
// element marked `data-autofocus` (a form's first field), else to the
// panel's heading. Closing the area gives the focus back to what opened it:
// the last control focused or pressed outside the area, or, when that one
// is gone (the row of a removed server), to the nearest list or section
// around it that is still there (marked `data-focus-scope`), and last to
// the Overview's heading.
import { createContext, useContext } from "react";

export interface DetailsFocus {
  /// A panel has been shown; `final` when it is no loading placeholder.
  /// The first panel shown for a new target takes the focus, and so does a
  /// later one of the same target while the focus has nowhere else to be.
  panelShown(panel: HTMLElement, final: boolean): void;
}

export const DetailsFocusContext = createContext<DetailsFocus | null>(null);

export function useDetailsFocus(): DetailsFocus | null {
  return useContext(DetailsFocusContext);
}

export const autofocusAttribute = "data-autofocus";
export const focusScopeAttribute = "data-focus-scope";
export const overviewHeadingId = "overview-heading";

const focusableSelector =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/// Whether the focus has nowhere meaningful to be: on the page itself, or
/// on an element that has left the page.
export function focusIsLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || active === document.documentElement || !active.isConnected;
}

function focusable(element: Element | null | undefined): element is HTMLElement {
  if (!(element instanceof HTMLElement) || !element.isConnected) return false;
  return !element.matches(":disabled") && element.closest("[hidden], [inert]") === null;
}

/// The element a closed area gives the focus back to.
export function focusReturnTarget(opener: HTMLElement | null, scopes: readonly Element[]): HTMLElement | null {
  if (focusable(opener)) return opener;
  for (const scope of scopes) {
    if (!scope.isConnected) continue;
    // A roving list's stop first, then the first control of the section.
    const stop = scope.querySelector('[data-roving-index][tabindex="0"]');
    if (focusable(stop)) return stop;
    const first = [...scope.querySelectorAll(focusableSelector)].find(focusable);
    if (first) return first;
  }
  const heading = document.getElementById(overviewHeadingId);
  return heading instanceof HTMLElement ? heading : null;
}

/// The sections around an element, nearest first.
export function focusScopesOf(element: Element): Element[] {
  const scopes: Element[] = [];
  for (let scope = element.closest(`[${focusScopeAttribute}]`); scope; scope = scope.parentElement?.closest(`[${focusScopeAttribute}]`) ?? null) {
    scopes.push(scope);
  }
  return scopes;
}

/// What a panel focuses when it opens.
export function panelFocusTarget(panel: HTMLElement): HTMLElement | null {
  const field = panel.querySelector<HTMLElement>(`[${autofocusAttribute}]`);
  if (focusable(field)) return field;
  return panel.querySelector<HTMLElement>("h2");
}
