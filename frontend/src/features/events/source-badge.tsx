import { Badge } from "@/components/ui/badge";

/// The event sources the gateway records.
export const EventSource = {
  Desktop: "Desktop",
  Gateway: "Gateway",
  Connector: "Connector",
  System: "System",
} as const;

export function SourceBadge({ source }: { source: string }) {
  const variant = source === EventSource.Desktop ? "default" : source === EventSource.Connector ? "outline" : "secondary";
  return <Badge variant={variant}>{source}</Badge>;
}
