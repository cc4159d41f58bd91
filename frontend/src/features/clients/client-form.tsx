import { LoaderCircle } from "lucide-react";
import { type ReactNode, memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useForm } from "react-hook-form";
import { DetailsPanel } from "@/components/shared/details-panel";
import { ErrorBlock } from "@/components/shared/error-block";
import { LoadingRow } from "@/components/shared/loading-row";
import { Button } from "@/components/ui/button";
import { FormField } from "@/components/ui/form-field";
import { Input } from "@/components/ui/input";
import { List } from "@/components/ui/list";
import { SwitchRow } from "@/components/ui/switch-row";
import { CommandError, type ValidationMap, errorText } from "@/lib/command";
import type { ServerRecord } from "@/lib/schemas";
import { useRowList } from "@/lib/virtual-rows";
import { useUiStore } from "@/store/ui-store";
import { useServers } from "../servers/queries";
import { placeholderClient, useClients, useClientServerIds, useSaveClient } from "./queries";

/// The chosen servers after one switch flip: switched on, the id goes to
/// the end; switched off, it leaves; other ids stay as they are. A set keeps
/// the order its ids went in.
export function flipServer(chosen: ReadonlySet<string>, serverId: string, on: boolean): ReadonlySet<string> {
  const next = new Set(chosen);
  next.delete(serverId);
  if (on) next.add(serverId);
  return next;
}

// Every switch row has this height, its border included: the list builds
// only the rows in and near the details body (lib/virtual-rows.ts).
export const switchRowPx = 40;
// Rows one Page Up or Page Down moves the focus by.
const pageRows = 10;

// Class names are joined once here, not once per row.
const itemClass = "absolute inset-x-0 box-border h-10";
const laterItemClass = `${itemClass} border-t`;

interface SwitchItemProps {
  server: ServerRecord;
  checked: boolean;
  tabStop: boolean;
  index: number;
  count: number;
  onFlip(serverId: string, on: boolean): void;
}

// Drawn again only when what it shows changes: a flip draws its own row.
const SwitchItem = memo(function SwitchItem({ server, checked, tabStop, index, count, onFlip }: SwitchItemProps) {
  return (
    <li aria-setsize={count} aria-posinset={index + 1} className={index > 0 ? laterItemClass : itemClass} style={{ top: index * switchRowPx }}>
      <SwitchRow
        id={`client-server-${server.id}`}
        className="h-full px-3"
        checked={checked}
        tabIndex={tabStop ? 0 : -1}
        rovingIndex={index}
        onCheckedChange={(on) => onFlip(server.id, on)}
      >
        <span className="flex min-w-0 items-center gap-2 font-medium">
          <span className="truncate">
            <bdi>{server.name}</bdi>
          </span>{" "}
          <span className="shrink-0 text-xs text-muted-foreground uppercase">{server.transport}</span>
        </span>
      </SwitchRow>
    </li>
  );
});

/// One switch per stored server, one Tab stop with the arrow keys among
/// them; only the rows in and near the details body are built.
function SwitchList({ servers, chosen, onFlip }: { servers: ServerRecord[]; chosen: ReadonlySet<string>; onFlip(serverId: string, on: boolean): void }) {
  const rows = useRowList(servers, { rowPx: switchRowPx, page: pageRows });
  return (
    <div className="rounded-lg border">
      <List {...rows.listProps} className="relative">
        {rows.indexes.map((index) => {
          const server = servers[index];
          return (
            <SwitchItem
              key={server.id}
              server={server}
              checked={chosen.has(server.id)}
              tabStop={index === rows.stop}
              index={index}
              count={servers.length}
              onFlip={onFlip}
            />
          );
        })}
      </List>
    </div>
  );
}

function ServerSwitches({ chosen, onFlip }: { chosen: ReadonlySet<string>; onFlip(serverId: string, on: boolean): void }) {
  const servers = useServers();
  return (
    <fieldset className="flex flex-col gap-3">
      <legend className="text-sm font-medium">Associated servers</legend>
      <p className="text-sm text-muted-foreground">Choose which servers this client can access through QuillMesh.</p>
      {servers.isPending ? (
        <LoadingRow label="Loading servers…" />
      ) : servers.isError ? (
        <ErrorBlock message={errorText(servers.error)} />
      ) : servers.data.length === 0 ? (
        <p className="rounded-md border border-dashed px-3 py-4 text-center text-sm text-muted-foreground">
          Add a server before configuring client access.
        </p>
      ) : (
        <SwitchList servers={servers.data} chosen={chosen} onFlip={onFlip} />
      )}
    </fieldset>
  );
}

export function ClientForm({ id }: { id: string }) {
  const clients = useClients();
  const associations = useClientServerIds(id);
  const select = useUiStore((state) => state.select);
  const save = useSaveClient();
  const form = useForm<{ name: string }>({ defaultValues: { name: "" } });
  // Until the first flip the chosen servers follow the associations as read.
  const [ownChoice, setOwnChoice] = useState<ReadonlySet<string> | null>(null);
  const [saveMessages, setSaveMessages] = useState<ValidationMap>({});
  const found = clients.data?.find((candidate) => candidate.id === id);
  const client = found ?? placeholderClient(id);
  const associated = useMemo(() => new Set(associations.data), [associations.data]);
  // The same function from one reading of the associations to the next, so
  // that a flip draws only its own row.
  const onFlip = useCallback(
    (serverId: string, on: boolean) => setOwnChoice((own) => flipServer(own ?? associated, serverId, on)),
    [associated],
  );

  // The first time the client is found, and whenever a reading brings a
  // changed record, the field starts again from the stored name.
  const recordKey = found ? JSON.stringify(found) : "";
  const seenKey = useRef("");
  useEffect(() => {
    if (!found || seenKey.current === recordKey) return;
    seenKey.current = recordKey;
    form.reset({ name: found.name }, { keepIsSubmitted: true });
    form.clearErrors();
  }, [recordKey, found, form]);

  const title = (
    <>
      Edit <bdi>{client.name}</bdi>
    </>
  );
  const frame = (body: ReactNode, loading = false) => (
    <DetailsPanel title={title} description="Client configuration" loading={loading}>
      {body}
    </DetailsPanel>
  );
  if (clients.isPending || (found && associations.isPending)) return frame(<LoadingRow label="Loading client…" />, true);
  if (clients.isError) return frame(<ErrorBlock message={errorText(clients.error)} />);
  if (associations.isError) return frame(<ErrorBlock message={errorText(associations.error)} />);
  if (!found) return frame(<ErrorBlock message="This client is no longer available." />);

  const chosen = ownChoice ?? associated;
  const nameError = saveMessages.name ?? form.formState.errors.name?.message;

  const onSubmit = form.handleSubmit(async ({ name }) => {
    // Enter in the name field while a save runs starts nothing.
    if (save.isPending) return;
    setSaveMessages({});
    try {
      await save.mutateAsync({ id: client.id, name, serverIds: [...chosen] });
      select({ kind: "client", mode: "view", id: client.id });
    } catch (error) {
      // The mutation has shown the toast; a message for the name takes the
      // focus to the field.
      if (error instanceof CommandError && error.validation) {
        setSaveMessages(error.validation);
        if (error.validation.name !== undefined) form.setFocus("name");
      }
    }
  });

  // The form element holds nothing: the name field and the save button
  // belong to it by its id. A switch inside a form element builds a hidden
  // form input of its own, with a size observer on it, and the list has one
  // switch per server; the chosen servers are the form's state, never a
  // submitted field.
  const formId = `client-form-${client.id}`;
  return (
    <div className="h-full">
      <form id={formId} onSubmit={(event) => void onSubmit(event)} />
      <DetailsPanel
        title={title}
        description="Client configuration"
        footer={
          <>
            <Button variant="outline" onClick={() => select({ kind: "client", mode: "view", id: client.id })}>
              Cancel
            </Button>
            <Button type="submit" form={formId} busy={save.isPending}>
              {save.isPending ? <LoaderCircle aria-hidden="true" className="animate-spin" /> : null}
              Save changes
            </Button>
          </>
        }
      >
        <div className="flex flex-col gap-5">
          <FormField id="client-name" label="Name" message={nameError}>
            {(control) => (
              <Input
                {...control}
                form={formId}
                data-autofocus=""
                autoComplete="off"
                {...form.register("name", { required: "Enter a client name." })}
              />
            )}
          </FormField>
          <ServerSwitches chosen={chosen} onFlip={onFlip} />
        </div>
      </DetailsPanel>
    </div>
  );
}
