import { LoaderCircle } from "lucide-react";
import { type ReactNode, useEffect, useRef, useState } from "react";
import { useForm } from "react-hook-form";
import { toast } from "sonner";
import { DetailsPanel } from "@/components/shared/details-panel";
import { ErrorBlock } from "@/components/shared/error-block";
import { LoadingRow } from "@/components/shared/loading-row";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { Switch } from "@/components/ui/switch";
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
          {servers.data.map((server) => {
            const switchId = `client-server-${server.id}`;
            return (
              <li key={server.id} className="flex items-center gap-3 px-3 py-2">
                <Label htmlFor={switchId} className="min-w-0 flex-1 cursor-pointer">
                  <span className="truncate">{server.name}</span>
                  <span className="text-xs text-muted-foreground uppercase">{server.transport}</span>
                </Label>
                <Switch id={switchId} checked={chosen.includes(server.id)} onCheckedChange={(on) => onFlip(server.id, on)} />
              </li>
            );
          })}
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

  const frame = (body: ReactNode) => (
    <DetailsPanel title={`Edit ${client.name}`} description="Client configuration">
      {body}
    </DetailsPanel>
  );
  if (clients.isPending || (found && associations.isPending)) return frame(<LoadingRow label="Loading client…" />);
  if (clients.isError) return frame(<ErrorBlock message={errorText(clients.error)} />);
  if (associations.isError) return frame(<ErrorBlock message={errorText(associations.error)} />);
  if (!found) return frame(<ErrorBlock message="This client is no longer available." />);

  const chosen = ownChoice ?? associations.data ?? [];
  const nameError = saveMessages.name ?? form.formState.errors.name?.message;

  const onSubmit = form.handleSubmit(async ({ name }) => {
    setSaveMessages({});
    try {
      await save.mutateAsync({ id: client.id, name, serverIds: chosen });
      select({ kind: "client", mode: "view", id: client.id });
    } catch (error) {
      if (error instanceof CommandError && error.validation) setSaveMessages(error.validation);
      toast.error("Could not update client", { description: errorText(error) });
    }
  });

  return (
    <form className="h-full" onSubmit={(event) => void onSubmit(event)}>
      <DetailsPanel
        title={`Edit ${client.name}`}
        description="Client configuration"
        footer={
          <>
            <Button variant="outline" onClick={() => select({ kind: "client", mode: "view", id: client.id })}>
              Cancel
            </Button>
            <Button type="submit" disabled={save.isPending}>
              {save.isPending ? <LoaderCircle aria-hidden="true" className="animate-spin" /> : null}
              Save changes
            </Button>
          </>
        }
      >
        <div className="flex flex-col gap-5">
          <div className="flex flex-col gap-2">
            <Label htmlFor="client-name">Name</Label>
            <Input
              id="client-name"
              autoComplete="off"
              aria-invalid={nameError ? true : undefined}
              aria-describedby={nameError ? "client-name-message" : undefined}
              {...form.register("name", { required: "Enter a client name." })}
            />
            {nameError ? (
              <p id="client-name-message" className="text-sm text-destructive">
                {nameError}
              </p>
            ) : null}
          </div>
          <ServerSwitches chosen={chosen} onFlip={(serverId, on) => setOwnChoice(flipServer(chosen, serverId, on))} />
        </div>
      </DetailsPanel>
    </form>
  );
}
