import { X } from "lucide-react";
import type { ReactNode } from "react";
import { Button } from "@/components/ui/button";
import { Separator } from "@/components/ui/separator";
import { useUiStore } from "@/store/ui-store";

export interface DetailsPanelProps {
  title: string;
  description?: string | null;
  actions?: ReactNode;
  children: ReactNode;
  footer?: ReactNode;
}

export function DetailsPanel({ title, description, actions, children, footer }: DetailsPanelProps) {
  const closeDetails = useUiStore((state) => state.closeDetails);
  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="flex items-start gap-3 px-6 py-4">
        <div className="min-w-0 flex-1">
          <h2 className="truncate text-lg font-semibold">{title}</h2>
          {description ? <p className="text-sm text-muted-foreground">{description}</p> : null}
        </div>
        <div className="flex shrink-0 items-center gap-1">
          {actions}
          <Button variant="ghost" size="icon-sm" aria-label="Close details" title="Close details" onClick={closeDetails}>
            <X aria-hidden="true" />
          </Button>
        </div>
      </div>
      <Separator />
      <div className="min-h-0 flex-1 overflow-y-auto px-6 py-5">{children}</div>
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
