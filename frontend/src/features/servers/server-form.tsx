import { LoaderCircle, Search } from "lucide-react";
import { type ReactNode, useEffect, useMemo, useRef, useState } from "react";
import { useForm } from "react-hook-form";
import { toast } from "sonner";
import { DetailsPanel } from "@/components/shared/details-panel";
import { ErrorBlock } from "@/components/shared/error-block";
import { LoadingRow } from "@/components/shared/loading-row";
import { Button } from "@/components/ui/button";
import { FormField } from "@/components/ui/form-field";
import { Input } from "@/components/ui/input";
import { List } from "@/components/ui/list";
import { Separator } from "@/components/ui/separator";
import { Textarea } from "@/components/ui/textarea";
import { CommandError, type ValidationMap, errorText } from "@/lib/command";
import type { DiscoveredOnServer, ServerFormData, ServerRecord, ServerTemplate, Transport } from "@/lib/schemas";
import { useUiStore } from "@/store/ui-store";
import { DiscoveredSummary } from "./discovered-summary";
import { emptyDiscovered, itemCount, templateEnv } from "./discovered";
import { EnvironmentEditor } from "./environment-editor";
import { formLevelFindings } from "./form-findings";
import { useDiscoverServer, useSaveServer, useServers, useServerTemplates } from "./queries";

export const urlPlaceholder = "https://example.com/mcp";
export const commandPlaceholder = "npx -y @modelcontextprotocol/server-example";

/// The initial values of a form for an existing server: every member of the
/// record, nulls included.
export function initialFromRecord(record: ServerRecord): ServerFormData {
  return {
    name: record.name,
    transport: record.transport,
    command: record.command,
    env: record.env,
    url: record.url,
    description: record.description,
    templateKey: record.templateKey,
    discovered: record.discovered ?? emptyDiscovered(),
  };
}

export function initialFromTemplate(template: ServerTemplate): ServerFormData {
  return {
    name: template.name,
    transport: template.transport,
    command: template.command,
    env: templateEnv(template.env),
    url: template.url,
    description: template.description,
    templateKey: template.key,
    discovered: emptyDiscovered(),
  };
}

export function initialBlank(transport: Transport): ServerFormData {
  return { name: "", transport, discovered: emptyDiscovered() };
}

interface FieldValues {
  name: string;
  description: string;
  command: string;
  url: string;
}

function fieldsOf(initial: ServerFormData): FieldValues {
  return {
    name: initial.name ?? "",
    description: initial.description ?? "",
    command: initial.command ?? "",
    url: initial.url ?? "",
  };
}

// An endpoint field's value: its text; emptied, no value (a null the record
// held stays null).
function endpointValue(text: string, initial: string | null | undefined): string | null | undefined {
  if (text !== "") return text;
  return initial === null ? null : undefined;
}

// The fields that show the command layer's messages, in the form's order:
// after a refused save or discovery the focus goes to the first of them
// that has one.
const messageFields = [
  ["name", "server-name"],
  ["description", "server-description"],
  ["command", "server-command"],
  ["url", "server-url"],
] as const;

interface ServerFormBodyProps {
  initial: ServerFormData;
  transport: Transport;
  title: ReactNode;
  /// The edited server's id; absent when creating.
  serverId?: string;
}

function ServerFormBody({ initial, transport, title, serverId }: ServerFormBodyProps) {
  const select = useUiStore((state) => state.select);
  const closeDetails = useUiStore((state) => state.closeDetails);
  const save = useSaveServer();
  const discover = useDiscoverServer();
  const editing = serverId !== undefined;

  const form = useForm<FieldValues>({ defaultValues: fieldsOf(initial) });
  const [env, setEnv] = useState<Record<string, string> | null | undefined>(initial.env);
  const [discovered, setDiscovered] = useState<DiscoveredOnServer>(initial.discovered);
  const [serverMessages, setServerMessages] = useState<ValidationMap>({});
  const [generation, setGeneration] = useState(0);
  const endpointField = transport === "stdio" ? "command" : "url";
  // The endpoint's field: the whole command line of a stdio server, the
  // address (the web platform's URL field) of an HTTP one.
  const endpoint =
    transport === "stdio"
      ? { id: "server-command", label: "Command", type: undefined, placeholder: commandPlaceholder }
      : { id: "server-url", label: "URL", type: "url", placeholder: urlPlaceholder };
  const endpointBefore = useRef(fieldsOf(initial)[endpointField]);
  const discoveredNow = useRef(discovered);
  discoveredNow.current = discovered;

  // A new reading of the record or template with other content: start again
  // from it.
  const initialKey = JSON.stringify(initial);
  const seenKey = useRef(initialKey);
  useEffect(() => {
    if (seenKey.current === initialKey) return;
    seenKey.current = initialKey;
    const fields = fieldsOf(initial);
    form.reset(fields);
    setEnv(initial.env);
    setDiscovered(initial.discovered);
    setServerMessages({});
    endpointBefore.current = fields[endpointField];
    setGeneration((g) => g + 1);
  }, [initialKey, initial, form, endpointField]);

  const values = (): ServerFormData => {
    const fields = form.getValues();
    return {
      name: fields.name,
      transport,
      command: transport === "stdio" ? endpointValue(fields.command, initial.command) : initial.command,
      env: transport === "stdio" ? env : initial.env,
      url: transport === "http" ? endpointValue(fields.url, initial.url) : initial.url,
      description: fields.description !== "" ? fields.description : initial.description === null ? null : "",
      templateKey: initial.templateKey,
      discovered,
    };
  };

  // A refused save or discovery: its messages under the fields (the
  // mutation has shown the toast), and the focus on the first field that
  // shows one; without one it stays where it was.
  const focusField = useRef<string | undefined>(undefined);
  const takeValidation = (error: unknown) => {
    if (!(error instanceof CommandError) || !error.validation) return;
    const messages = error.validation;
    setServerMessages(messages);
    focusField.current = messageFields.find(([key]) => messages[key] !== undefined)?.[1];
  };
  useEffect(() => {
    if (focusField.current === undefined) return;
    document.getElementById(focusField.current)?.focus();
    focusField.current = undefined;
  });

  const busy = save.isPending || discover.isPending;
  const onSubmit = form.handleSubmit(async () => {
    // Enter in a field while a save or a discovery runs starts nothing.
    if (busy) return;
    setServerMessages({});
    try {
      const id = await save.mutateAsync({ id: serverId, form: values() });
      select({ kind: "server", mode: "view", id });
    } catch (error) {
      takeValidation(error);
    }
  });

  const runDiscovery = async () => {
    setServerMessages({});
    try {
      setDiscovered(await discover.mutateAsync(values()));
    } catch (error) {
      takeValidation(error);
    }
  };

  const onEndpointChange = (next: string) => {
    const before = endpointBefore.current;
    endpointBefore.current = next;
    if (before !== "" && before !== next && itemCount(discoveredNow.current) > 0) {
      setDiscovered(emptyDiscovered());
      toast.info("Discovery cleared", { description: "Discover again after changing the endpoint." });
    }
  };

  const endpointText = form.watch(endpointField);
  const nameError = serverMessages.name ?? form.formState.errors.name?.message;
  const fieldKeys = ["name", "description", endpointField, "discovered"];
  const findings = formLevelFindings(serverMessages, fieldKeys, env);

  return (
    <form className="h-full" onSubmit={(event) => void onSubmit(event)}>
      <DetailsPanel
        title={title}
        description={`${transport.toUpperCase()} server`}
        footer={
          <>
            {findings.length > 0 ? (
              <div role="alert" aria-label="Problems with this server" className="mr-auto min-w-0 flex-1 basis-64 text-sm text-destructive">
                <List>
                  {findings.map((finding) => (
                    <li key={finding.key} className="break-words">
                      {finding.text}
                    </li>
                  ))}
                </List>
              </div>
            ) : null}
            <Button
              variant="outline"
              onClick={() => (editing ? select({ kind: "server", mode: "view", id: serverId }) : closeDetails())}
            >
              Cancel
            </Button>
            <Button type="submit" busy={busy}>
              {save.isPending ? <LoaderCircle aria-hidden="true" className="animate-spin" /> : null}
              {editing ? "Save changes" : "Add server"}
            </Button>
          </>
        }
      >
        <div className="flex flex-col gap-5">
          <FormField id="server-name" label="Name" message={nameError}>
            {(control) => (
              <Input {...control} data-autofocus="" autoComplete="off" {...form.register("name", { required: "Enter a server name." })} />
            )}
          </FormField>
          <FormField id="server-description" label="Description" message={serverMessages.description}>
            {(control) => <Textarea {...control} rows={3} dir="auto" {...form.register("description")} />}
          </FormField>
          <Separator />
          <FormField id={endpoint.id} label={endpoint.label} message={serverMessages[endpointField]}>
            {(control) => (
              <Input
                {...control}
                type={endpoint.type}
                className="font-mono"
                autoComplete="off"
                spellCheck={false}
                placeholder={endpoint.placeholder}
                {...form.register(endpointField, { onChange: (event) => onEndpointChange(event.target.value) })}
              />
            )}
          </FormField>
          {transport === "stdio" ? <EnvironmentEditor key={generation} initialEnv={env} onChange={setEnv} /> : null}
          <Separator />
          <section aria-labelledby="capabilities-heading" className="flex flex-col gap-3">
            <div className="flex items-start justify-between gap-3">
              <div>
                <h3 id="capabilities-heading" className="text-sm font-medium">
                  Capabilities
                </h3>
                <p className="text-sm text-muted-foreground">Connect once to inspect the tools and resources this server exposes.</p>
              </div>
              <Button
                variant="outline"
                disabled={endpointText === ""}
                busy={discover.isPending}
                onClick={() => void runDiscovery()}
              >
                {discover.isPending ? (
                  <LoaderCircle aria-hidden="true" className="animate-spin" />
                ) : (
                  <Search aria-hidden="true" />
                )}
                Discover
              </Button>
            </div>
            {serverMessages.discovered ? <p className="text-sm text-destructive">{serverMessages.discovered}</p> : null}
            <DiscoveredSummary discovered={discovered} />
          </section>
        </div>
      </DetailsPanel>
    </form>
  );
}

function FramedState({ title, children, loading = false }: { title: string; children: ReactNode; loading?: boolean }) {
  return (
    <DetailsPanel title={title} loading={loading}>
      {children}
    </DetailsPanel>
  );
}

export function ServerEditForm({ id }: { id: string }) {
  const servers = useServers();
  const record = servers.data?.find((candidate) => candidate.id === id);
  const initial = useMemo(() => (record ? initialFromRecord(record) : undefined), [record]);

  if (servers.isPending) {
    return (
      <FramedState title="Edit server" loading>
        <LoadingRow label="Loading server…" />
      </FramedState>
    );
  }
  if (servers.isError) {
    return (
      <FramedState title="Edit server">
        <ErrorBlock message={errorText(servers.error)} />
      </FramedState>
    );
  }
  if (!record || !initial) {
    return (
      <FramedState title="Edit server">
        <ErrorBlock message="This server no longer exists." />
      </FramedState>
    );
  }
  return <ServerFormBody initial={initial} transport={record.transport} title={<>Edit <bdi>{record.name}</bdi></>} serverId={record.id} />;
}

export function ServerCreateForm({ transport, templateKey }: { transport: Transport; templateKey?: string }) {
  const templates = useServerTemplates(templateKey !== undefined);
  const template = templateKey !== undefined ? templates.data?.find((candidate) => candidate.key === templateKey) : undefined;
  const initial = useMemo(() => (template ? initialFromTemplate(template) : initialBlank(transport)), [template, transport]);

  if (templateKey !== undefined && templates.isPending) {
    return (
      <FramedState title="Add server" loading>
        <LoadingRow label="Loading server template…" />
      </FramedState>
    );
  }
  if (template) {
    return <ServerFormBody initial={initial} transport={transport} title={<>Add <bdi>{template.name}</bdi></>} />;
  }
  return <ServerFormBody initial={initial} transport={transport} title="Add server" />;
}
