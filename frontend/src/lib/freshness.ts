/// How long read data stays fresh: the query cache's default, and how long a
/// per-item reading is kept once no screen shows it.
export const freshMs = 30_000;
