import { badgeVariants } from "@/components/ui/badge";

/// The event sources the gateway records.
export const EventSource = {
  Desktop: "Desktop",
  Gateway: "Gateway",
  Connector: "Connector",
  System: "System",
} as const;

// The badge's class names, built once: the events card shows one per row.
const desktopClass = badgeVariants({ variant: "default" });
const connectorClass = badgeVariants({ variant: "outline" });
const otherClass = badgeVariants({ variant: "secondary" });

export function SourceBadge({ source }: { source: string }) {
  const className = source === EventSource.Desktop ? desktopClass : source === EventSource.Connector ? connectorClass : otherClass;
  return <span className={className}>{source}</span>;
}
