// jsdom lays nothing out, so every box is 0 px high: a test of a list that
// builds only its rows in view gives the boxes that scroll their height.
import { onTestFinished, vi } from "vitest";
import { scrollBoxAttribute } from "@/lib/scroll-box";

/// Every scroll box is `px` high until the test ends.
export function boxHigh(px: number) {
  const height = vi
    .spyOn(HTMLElement.prototype, "clientHeight", "get")
    .mockImplementation(function (this: HTMLElement) {
      return this.hasAttribute(scrollBoxAttribute) ? px : 0;
    });
  onTestFinished(() => height.mockRestore());
}
