import type { LucideIcon } from "lucide-react";

export interface SummaryCardProps {
  label: string;
  icon: LucideIcon;
  status: "pending" | "error" | "success";
  count: number;
}

export function SummaryCard({ label, icon: Icon, status, count }: SummaryCardProps) {
  const value = status === "pending" ? "—" : status === "error" ? "!" : String(count);
  return (
    <div className="flex items-center gap-4 rounded-xl border bg-card p-4 text-card-foreground shadow-sm">
      <div className="flex size-9 shrink-0 items-center justify-center rounded-lg bg-primary text-primary-foreground">
        <Icon aria-hidden="true" className="size-4" />
      </div>
      <div>
        <p className="text-sm text-muted-foreground">{label}</p>
        <p className="text-2xl font-semibold tabular-nums">{value}</p>
      </div>
    </div>
  );
}
