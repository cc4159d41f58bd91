// The rows of the environment editor and the environment they make.

export interface EnvRow {
  row: number;
  name: string;
  value: string;
}

export function rowsFromEnv(env: unknown): EnvRow[] {
  if (env === null || typeof env !== "object" || Array.isArray(env)) return [];
  return Object.entries(env as Record<string, unknown>).map(([name, value], row) => ({
    row,
    name,
    value: typeof value === "string" ? value : String(value ?? ""),
  }));
}

/// The rows whose name is not blank, in row order, each mapping its name as
/// typed to its value (a later row with the same name wins); undefined when
/// no row has a name.
export function envFromRows(rows: readonly EnvRow[]): Record<string, string> | undefined {
  const env: Record<string, string> = {};
  let any = false;
  for (const { name, value } of rows) {
    if (name.trim() === "") continue;
    // Deleting first keeps a repeated name at its last row's place.
    delete env[name];
    env[name] = value;
    any = true;
  }
  return any ? env : undefined;
}
