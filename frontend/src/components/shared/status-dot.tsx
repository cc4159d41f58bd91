import { cn } from "@/lib/cn";

function dotColour(status: string): string {
  const s = status.toLowerCase();
  if (s === "configured" || s === "connected") return "bg-status-green";
  if (s === "error" || s === "disconnected") return "bg-destructive";
  return "bg-status-amber";
}

export function StatusDot({ status, showLabel = true }: { status: string; showLabel?: boolean }) {
  return (
    <span className="inline-flex items-center gap-2">
      <span aria-hidden="true" data-status-dot="" className={cn("size-2 shrink-0 rounded-full", dotColour(status))} />
      <span className={showLabel ? "text-sm" : "sr-only"}>{status}</span>
    </span>
  );
}
