// Every box that scrolls by itself (the sidebar's list, the overview, the
// details body, the events list, the code and notes blocks) is the
// containing block of what it holds, so that absolutely positioned pieces
// inside it (screen-reader-only labels, the switches' form inputs) are
// clipped and scrolled with it instead of growing the page; and a wheel or
// a key that reaches its end stops there instead of scrolling what is
// behind it. Each is marked `data-scroll-box`: a list that builds only its
// rows in view finds the box it scrolls in by it.
export const scrollBoxClass = "relative overscroll-contain";
export const scrollBoxAttribute = "data-scroll-box";
