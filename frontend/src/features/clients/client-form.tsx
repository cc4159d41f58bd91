import { LoaderCircle } from "lucide-react";
import { type ReactNode, useEffect, useRef, useState } from "react";
import { useForm } from "react-hook-form";
import { DetailsPanel } from "@/components/shared/details-panel";
import { ErrorBlock } from "@/components/shared/error-block";
import { LoadingRow } from "@/components/shared/loading-row";
import { Button } from "@/components/ui/button";
import { FormField } from "@/components/ui/form-field";
import { Input } from "@/components/ui/input";
import { SwitchRow } from "@/components/ui/switch-row";
import { CommandError, type ValidationMap, errorText } from "@/lib/command";
import { useUiStore } from "@/store/ui-store";
import { useServers } from "../servers/queries";
import { placeholderClient, useClients, useClientServerIds, useSaveClient } from "./queries";

/// The chosen list after one switch flip: switched on, the id goes to the
/// end; switched off, it leaves; other ids stay as they are.
export function flipServer(chosen: readonly string[], serverId: string, on: boolean): string[] {
  const without = chosen.filter((id) => id !== serverId);
  return on ? [...without, serverId] : without;
}

function ServerSwitches({ chosen, onFlip }: { chosen: readonly string[]; onFlip(serverId: string, on: boolean): void }) {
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
        <ul className="divide-y rounded-lg border">
          {servers.data.map((server) => (
            <li key={server.id}>
              <SwitchRow
                id={`client-server-${server.id}`}
                className="px-3 py-2"
                checked={chosen.includes(server.id)}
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
          ))}
        </ul>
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
  const [ownChoice, setOwnChoice] = useState<string[] | null>(null);
  const [saveMessages, setSaveMessages] = useState<ValidationMap>({});
  const found = clients.data?.find((candidate) => candidate.id === id);
  const client = found ?? placeholderClient(id);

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

  const chosen = ownChoice ?? associations.data ?? [];
  const nameError = saveMessages.name ?? form.formState.errors.name?.message;

  const onSubmit = form.handleSubmit(async ({ name }) => {
    // Enter in the name field while a save runs starts nothing.
    if (save.isPending) return;
    setSaveMessages({});
    try {
      await save.mutateAsync({ id: client.id, name, serverIds: chosen });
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
          <ServerSwitches chosen={chosen} onFlip={(serverId, on) => setOwnChoice(flipServer(chosen, serverId, on))} />
        </div>
      </DetailsPanel>
    </div>
  );
}
