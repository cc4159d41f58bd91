import { ArrowRight, LayoutTemplate } from "lucide-react";
import { EmptyState } from "@/components/shared/empty-state";
import { ErrorBlock } from "@/components/shared/error-block";
import { LoadingRow } from "@/components/shared/loading-row";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "@/components/ui/card";
import { errorText } from "@/lib/command";
import { cn } from "@/lib/cn";
import type { ServerTemplate } from "@/lib/schemas";
import { useUiStore } from "@/store/ui-store";
import { useServerTemplates } from "./queries";
import { focusRingClass } from "@/lib/focus-ring";

function TemplateButton({ template }: { template: ServerTemplate }) {
  const select = useUiStore((state) => state.select);
  const transport = template.transport;
  return (
    <button
      type="button"
      onClick={() => select({ kind: "server", mode: "create", transport, templateKey: template.key })}
      className={`group flex min-h-32 flex-col items-start gap-2 rounded-lg border bg-background p-4 text-left transition-all outline-none hover:border-foreground/20 hover:shadow-sm ${focusRingClass}`}
    >
      <span className="flex w-full items-center gap-2 font-medium">
        <span className="min-w-0 flex-1">
          <bdi>{template.name}</bdi>
        </span>
        <ArrowRight aria-hidden="true" className="size-4 shrink-0 transition-transform group-hover:translate-x-0.5" />
      </span>
      <span dir="auto" className="line-clamp-2 text-sm text-muted-foreground">
        {template.description}
      </span>
      <Badge variant="secondary" className="mt-auto">
        <bdi>{transport.toUpperCase()}</bdi>
      </Badge>
    </button>
  );
}

export function QuickStart() {
  const detailsOpen = useUiStore((state) => state.selection.kind !== "none");
  const select = useUiStore((state) => state.select);
  const templates = useServerTemplates();

  return (
    <Card aria-labelledby="quick-start-title">
      <CardHeader>
        <CardTitle id="quick-start-title" className="flex items-center gap-2">
          <LayoutTemplate aria-hidden="true" className="size-4" />
          Quick start
        </CardTitle>
        <CardDescription>Start with a known server template or add your own endpoint.</CardDescription>
      </CardHeader>
      <CardContent className="flex flex-col gap-4">
        {templates.isPending ? (
          <LoadingRow label="Loading templates…" />
        ) : templates.isError ? (
          <ErrorBlock message={errorText(templates.error)} onRetry={() => void templates.refetch()} />
        ) : templates.data.length === 0 ? (
          <EmptyState text="No server templates are available." />
        ) : (
          <div className={cn("grid gap-3", detailsOpen ? "grid-cols-1" : "grid-cols-1 sm:grid-cols-2 xl:grid-cols-3")}>
            {templates.data.map((template) => (
              <TemplateButton key={template.key} template={template} />
            ))}
          </div>
        )}
        <div className="flex flex-wrap gap-2 border-t pt-4">
          <Button variant="outline" onClick={() => select({ kind: "server", mode: "create", transport: "stdio" })}>
            Add stdio server
          </Button>
          <Button variant="outline" onClick={() => select({ kind: "server", mode: "create", transport: "http" })}>
            Add HTTP server
          </Button>
        </div>
      </CardContent>
    </Card>
  );
}
