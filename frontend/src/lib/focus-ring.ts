// The keyboard focus ring of every control: the ring colour at full
// strength, 3 px wide, so that it reads at a glance on every background of
// both themes.
export const focusRingClass = "focus-visible:ring-[3px] focus-visible:ring-ring";
