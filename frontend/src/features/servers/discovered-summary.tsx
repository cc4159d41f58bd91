import { Braces, FileText, MessageSquare, Wrench, type LucideIcon } from "lucide-react";
import type { ReactNode } from "react";
import { Accordion, AccordionContent, AccordionItem, AccordionTrigger } from "@/components/ui/accordion";
import { Badge } from "@/components/ui/badge";
import { List } from "@/components/ui/list";
import { IsolatedJson } from "@/lib/isolate";
import type { DiscoveredOnServer, PromptInfo, ResourceInfo, ResourceTemplateInfo, ToolInfo } from "@/lib/schemas";
import { scrollBoxClass } from "@/lib/scroll-box";
import { itemCount } from "./discovered";

/// A tool's input schema as JSON indented by two spaces, or "Schema
/// unavailable" when it has none that can be written as JSON.
export function schemaText(schema: unknown): string {
  try {
    const text = JSON.stringify(schema, null, 2);
    return typeof text === "string" ? text : "Schema unavailable";
  } catch {
    return "Schema unavailable";
  }
}

// Names, descriptions, schemas and addresses are the server's own texts:
// each stands in its own isolate.
function EntryCard({ name, description, children }: { name: string; description?: string | null; children?: ReactNode }) {
  return (
    <li className="rounded-md border bg-background p-3">
      <p className="font-mono text-sm break-words [overflow-wrap:anywhere]">
        <bdi>{name}</bdi>
      </p>
      {description ? (
        <p dir="auto" className="mt-1 text-xs whitespace-pre-wrap text-muted-foreground">
          {description}
        </p>
      ) : null}
      {children}
    </li>
  );
}

function ToolEntry({ tool }: { tool: ToolInfo }) {
  return (
    <EntryCard name={tool.name} description={tool.description}>
      {/* A box that scrolls is a stop of the Tab key, so the keyboard can scroll it. */}
      <pre
        tabIndex={0}
        role="region"
        aria-label={`Input schema of ${tool.name}`}
        data-scroll-box=""
        className={`${scrollBoxClass} mt-2 max-h-48 overflow-auto rounded-md bg-muted p-2 font-mono text-xs`}
      >
        <IsolatedJson text={schemaText(tool.inputSchema)} />
      </pre>
    </EntryCard>
  );
}

function PromptEntry({ prompt }: { prompt: PromptInfo }) {
  const args = prompt.arguments ?? [];
  return (
    <EntryCard name={prompt.name} description={prompt.description}>
      {args.length > 0 ? (
        <div className="mt-2 flex flex-wrap gap-1">
          {args.map((arg, index) => (
            <Badge key={index} variant="secondary">
              <bdi>{arg.name}</bdi>
              {arg.required === true ? " *" : ""}
            </Badge>
          ))}
        </div>
      ) : null}
    </EntryCard>
  );
}

function Locator({ value }: { value: string }) {
  return (
    <p className="mt-1 font-mono text-xs break-all text-muted-foreground">
      <bdi>{value}</bdi>
    </p>
  );
}

interface Section {
  value: string;
  label: string;
  icon: LucideIcon;
  entries: ReactNode[];
}

export function DiscoveredSummary({ discovered }: { discovered: DiscoveredOnServer | null | undefined }) {
  if (!discovered) return <p className="text-sm text-muted-foreground">Not discovered yet.</p>;
  if (itemCount(discovered) === 0) return <p className="text-sm text-muted-foreground">No resources discovered yet.</p>;

  const sections: Section[] = [
    {
      value: "tools",
      label: "Tools",
      icon: Wrench,
      entries: discovered.tools.map((tool, i) => <ToolEntry key={i} tool={tool} />),
    },
    {
      value: "prompts",
      label: "Prompts",
      icon: MessageSquare,
      entries: discovered.prompts.map((prompt: PromptInfo, i) => <PromptEntry key={i} prompt={prompt} />),
    },
    {
      value: "resources",
      label: "Resources",
      icon: FileText,
      entries: discovered.resources.map((resource: ResourceInfo, i) => (
        <EntryCard key={i} name={resource.name} description={resource.description}>
          <Locator value={resource.uri} />
        </EntryCard>
      )),
    },
    {
      value: "resource-templates",
      label: "Resource templates",
      icon: Braces,
      entries: discovered.resourceTemplates.map((template: ResourceTemplateInfo, i) => (
        <EntryCard key={i} name={template.name} description={template.description}>
          <Locator value={template.uriTemplate} />
        </EntryCard>
      )),
    },
  ];

  return (
    <Accordion type="multiple" className="rounded-lg border">
      {sections.map(({ value, label, icon: Icon, entries }) => (
        <AccordionItem key={value} value={value} disabled={entries.length === 0}>
          <AccordionTrigger>
            <span className="flex items-center gap-2">
              <Icon aria-hidden="true" className="size-4 text-muted-foreground" />
              {label}
              <Badge variant="secondary">{entries.length}</Badge>
            </span>
          </AccordionTrigger>
          <AccordionContent>
            <List className="flex flex-col gap-2">{entries}</List>
          </AccordionContent>
        </AccordionItem>
      ))}
    </Accordion>
  );
}
