// Where the keyboard focus goes when the details area opens a view and when
// it closes. Opening a view (a new target) moves the focus into it: to the
// element marked `data-autofocus` (a form's first field), else to the
// panel's heading. Closing the area gives the focus back to what opened it:
// the last control focused or pressed outside the area, or where
// `focusReturnTarget` (lib/focus-return.ts) goes when that one is gone.
import { createContext, useContext } from "react";
import { isFocusable } from "@/lib/focus-return";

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

/// What a panel focuses when it opens.
export function panelFocusTarget(panel: HTMLElement): HTMLElement | null {
  const field = panel.querySelector<HTMLElement>(`[${autofocusAttribute}]`);
  if (isFocusable(field)) return field;
  return panel.querySelector<HTMLElement>("h2");
}
