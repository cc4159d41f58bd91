import { Plus, Trash2 } from "lucide-react";
import { useState } from "react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { List } from "@/components/ui/list";
import { type EnvRow, envFromRows, rowsFromEnv } from "./env-rows";

export interface EnvironmentEditorProps {
  /// The environment the rows are built from, once, when the editor is shown.
  initialEnv: unknown;
  onChange(env: Record<string, string> | undefined): void;
}

export function EnvironmentEditor({ initialEnv, onChange }: EnvironmentEditorProps) {
  const [rows, setRows] = useState<EnvRow[]>(() => rowsFromEnv(initialEnv));
  const [nextRow, setNextRow] = useState(rows.length);

  const update = (next: EnvRow[]) => {
    setRows(next);
    onChange(envFromRows(next));
  };
  const edit = (row: number, change: Partial<EnvRow>) =>
    update(rows.map((candidate) => (candidate.row === row ? { ...candidate, ...change } : candidate)));

  return (
    <div role="group" aria-labelledby="env-heading" className="flex flex-col gap-3">
      <div className="flex items-center justify-between gap-2">
        <h3 id="env-heading" className="text-sm font-medium">
          Environment variables
        </h3>
        <Button
          variant="outline"
          size="sm"
          onClick={() => {
            update([...rows, { row: nextRow, name: "", value: "" }]);
            setNextRow(nextRow + 1);
          }}
        >
          <Plus aria-hidden="true" />
          Add variable
        </Button>
      </div>
      {rows.length === 0 ? (
        <p className="rounded-md border border-dashed px-3 py-4 text-center text-sm text-muted-foreground">
          No environment variables.
        </p>
      ) : (
        <List className="flex flex-col gap-2">
          {rows.map((row) => (
            <li key={row.row} className="grid grid-cols-[1fr_1fr_auto] gap-2">
              <Input
                aria-label="Environment variable name"
                placeholder="VARIABLE_NAME"
                className="font-mono"
                autoComplete="off"
                spellCheck={false}
                value={row.name}
                onChange={(event) => edit(row.row, { name: event.target.value.toUpperCase() })}
              />
              <Input
                type="password"
                aria-label="Environment variable value"
                placeholder="Value"
                autoComplete="new-password"
                value={row.value}
                onChange={(event) => edit(row.row, { value: event.target.value })}
              />
              <Button
                variant="ghost"
                size="icon"
                aria-label="Remove environment variable"
                title="Remove environment variable"
                onClick={() => update(rows.filter((candidate) => candidate.row !== row.row))}
              >
                <Trash2 aria-hidden="true" />
              </Button>
            </li>
          ))}
        </List>
      )}
    </div>
  );
}
