import { QueryClient } from "@tanstack/react-query";

/// How long read data stays fresh.
export const freshMs = 30_000;

/// The one query cache of a run: failed reads are not retried, data is fresh
/// for 30 s, and nothing is read again when the window regains focus. A
/// finished mutation goes as soon as no screen shows it (its arguments carry
/// whole forms and discoveries).
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { retry: false, staleTime: freshMs, refetchOnWindowFocus: false },
      mutations: { retry: false, gcTime: 0 },
    },
  });
}
