import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach, vi } from "vitest";

// A query that waits (findBy…, waitFor) gives up after 1 s by default: the
// first render of a screen can take longer than that while a whole test run
// shares the machine. Five seconds, still well inside each test's own limit.
configure({ asyncUtilTimeout: 5000 });

// jsdom has no media queries; the theme switcher and the toasts ask for one.
if (!window.matchMedia) {
  window.matchMedia = (query: string) =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addListener: () => {},
      removeListener: () => {},
      addEventListener: () => {},
      removeEventListener: () => {},
      dispatchEvent: () => false,
    }) as MediaQueryList;
}

// jsdom lays nothing out: a size observer reports each element once, when
// it starts observing it, as a browser does once it has laid it out (at
// once here, so that what it sets off stays inside the test's act); nothing
// scrolls into view (the calls are recorded).
if (!window.ResizeObserver) {
  window.ResizeObserver = class {
    constructor(private readonly callback: ResizeObserverCallback) {}
    observe(target: Element) {
      this.callback([{ target } as ResizeObserverEntry], this);
    }
    unobserve() {}
    disconnect() {}
  };
}
Element.prototype.scrollIntoView = vi.fn();

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  delete window.__QUILLMESH_IPC__;
});
