import { useQuery } from "@tanstack/react-query";
import { invokeCommand, listOf } from "@/lib/command";
import { prepareTimeFormats } from "@/lib/format";
import { queryKeys } from "@/lib/query-keys";
import type { SystemEvent } from "@/lib/types";

/// The recent event window: the 200 newest events, read again every 5 s
/// while the document is visible.
export const eventWindow = 200;
export const eventPollMs = 5_000;

export function useSystemEvents() {
  return useQuery({
    queryKey: queryKeys.events,
    queryFn: async () => {
      const reading = invokeCommand<unknown>("get_system_events", { limit: eventWindow });
      prepareTimeFormats();
      return listOf<SystemEvent>("get_system_events", await reading);
    },
    refetchInterval: eventPollMs,
    refetchIntervalInBackground: false,
  });
}
