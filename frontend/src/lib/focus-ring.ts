// The keyboard focus ring of every control: the ring colour at full
// strength, 3 px wide. Each theme's ring colour stands out at 3:1 or more
// from every surface of that theme the ring is drawn on.
export const focusRingClass = "focus-visible:ring-[3px] focus-visible:ring-ring";
