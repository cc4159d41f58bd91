import { QueryClient } from "@tanstack/react-query";

/// The one query cache of a run: failed reads are not retried, data is fresh
/// for 30 s, and nothing is read again when the window regains focus.
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { retry: false, staleTime: 30_000, refetchOnWindowFocus: false },
      mutations: { retry: false },
    },
  });
}
