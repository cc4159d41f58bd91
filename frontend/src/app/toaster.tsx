import { CircleCheck, Info, LoaderCircle, OctagonX, TriangleAlert } from "lucide-react";
import { useTheme } from "next-themes";
import type { CSSProperties } from "react";
import { Toaster } from "sonner";

const toastColours = {
  "--normal-bg": "var(--popover)",
  "--normal-text": "var(--popover-foreground)",
  "--normal-border": "var(--border)",
  "--border-radius": "var(--radius)",
} as CSSProperties;

// The toast library builds its list of toasts without a role, and WebKit
// exposes a list drawn without markers as a group: each list it builds in
// its region is given the role as it appears.
function markToastLists(region: HTMLElement | null) {
  if (!region) return undefined;
  const mark = () => {
    for (const list of region.querySelectorAll(":scope > ol:not([role])")) list.setAttribute("role", "list");
  };
  mark();
  const observer = new MutationObserver(mark);
  observer.observe(region, { childList: true });
  return () => observer.disconnect();
}

export function AppToaster() {
  const { theme } = useTheme();
  return (
    <Toaster
      ref={markToastLists}
      theme={(theme as "light" | "dark" | "system" | undefined) ?? "system"}
      position="bottom-right"
      // Above the footer of the details panel, whose buttons sit in the same
      // corner: a toast must never cover the button that raised it.
      offset={{ bottom: 88, right: 24 }}
      visibleToasts={3}
      expand
      duration={4000}
      closeButton
      richColors
      style={toastColours}
      icons={{
        success: <CircleCheck className="size-4" />,
        info: <Info className="size-4" />,
        warning: <TriangleAlert className="size-4" />,
        error: <OctagonX className="size-4" />,
        loading: <LoaderCircle className="size-4 animate-spin" />,
      }}
    />
  );
}
