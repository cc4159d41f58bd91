import { QueryClient, notifyManager } from "@tanstack/react-query";
import { freshMs } from "@/lib/freshness";

// A reading's answer reaches the screens that show it in the task it arrived
// in, not one timer later: the cache tells its observers at the end of that
// task, still one batch for everything it changed.
notifyManager.setScheduler(queueMicrotask);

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
