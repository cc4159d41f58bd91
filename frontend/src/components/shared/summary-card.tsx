import type { LucideIcon } from "lucide-react";

export interface SummaryCardProps {
  label: string;
  icon: LucideIcon;
  status: "pending" | "error" | "success";
  count: number;
}

// The card lays itself out by its own width, not the window's: beside an
// open details view at the window's least size it is too narrow for the
// icon and the label side by side, so the label goes below the icon, and it
// wraps between words (inside one only if a word alone is wider than the card).
export function SummaryCard({ label, icon: Icon, status, count }: SummaryCardProps) {
  const value = status === "pending" ? "—" : status === "error" ? "!" : String(count);
  return (
    <div className="@container rounded-xl border bg-card text-card-foreground shadow-sm">
      <div className="flex flex-col items-start gap-2 p-3 @min-[11rem]:flex-row @min-[11rem]:items-center @min-[11rem]:gap-4 @min-[11rem]:p-4">
        <div className="flex size-9 shrink-0 items-center justify-center rounded-lg bg-primary text-primary-foreground">
          <Icon aria-hidden="true" className="size-4" />
        </div>
        <div className="max-w-full min-w-0 break-words">
          <p className="text-sm text-muted-foreground">{label}</p>
          <p className="text-2xl font-semibold tabular-nums">{value}</p>
        </div>
      </div>
    </div>
  );
}
