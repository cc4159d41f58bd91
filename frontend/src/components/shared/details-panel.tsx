import { X } from "lucide-react";
import { type ReactNode, useLayoutEffect, useRef } from "react";
import { IconButton } from "@/components/ui/icon-button";
import { Separator } from "@/components/ui/separator";
import { scrollBoxClass } from "@/lib/scroll-box";
import { useUiStore } from "@/store/ui-store";
import { useDetailsFocus } from "./details-focus";

export interface DetailsPanelProps {
  /// Text from outside (a name) is set in its own isolate by the caller.
  title: ReactNode;
  description?: ReactNode;
  actions?: ReactNode;
  children: ReactNode;
  footer?: ReactNode;
  /// A placeholder shown while the view's data loads: it holds the focus
  /// only until the view itself is shown.
  loading?: boolean;
}

export function DetailsPanel({ title, description, actions, children, footer, loading = false }: DetailsPanelProps) {
  const closeDetails = useUiStore((state) => state.closeDetails);
  const focus = useDetailsFocus();
  const panel = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (panel.current) focus?.panelShown(panel.current, !loading);
  }, [focus, loading]);

  return (
    <div ref={panel} className="flex h-full min-h-0 flex-col">
      <div className="flex items-start gap-3 px-6 py-4">
        <div className="min-w-0 flex-1">
          <h2 tabIndex={-1} className="truncate text-lg font-semibold outline-none">
            {title}
          </h2>
          {description ? <p className="text-sm text-muted-foreground">{description}</p> : null}
        </div>
        <div className="flex shrink-0 items-center gap-1">
          {actions}
          <IconButton label="Close details" icon={X} onClick={closeDetails} />
        </div>
      </div>
      <Separator />
      <div data-scroll-box="" className={`${scrollBoxClass} min-h-0 flex-1 overflow-y-auto px-6 py-5`}>
        {children}
      </div>
      {footer ? (
        <>
          <Separator />
          <div className="flex flex-wrap items-center justify-end gap-2 px-6 py-4">{footer}</div>
        </>
      ) : null}
    </div>
  );
}

export function DetailRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="border-b py-3 last:border-b-0">
      <dt className="text-xs tracking-wider text-muted-foreground uppercase">{label}</dt>
      <dd className="mt-1 text-sm">{children}</dd>
    </div>
  );
}
