import { queryOptions, useQuery } from "@tanstack/react-query";
import { invokeCommand } from "@/lib/command";
import { prepareTimeFormats } from "@/lib/format";
import { queryKeys } from "@/lib/query-keys";

/// The recent event window: the 200 newest events, read again every 5 s
/// while the document is visible.
export const eventWindow = 200;
export const eventPollMs = 5_000;

export const eventsQuery = queryOptions({
  queryKey: queryKeys.events,
  queryFn: async () => {
    const reading = invokeCommand("get_system_events", { limit: eventWindow });
    prepareTimeFormats();
    return reading;
  },
  refetchInterval: eventPollMs,
  refetchIntervalInBackground: false,
});

export function useSystemEvents() {
  return useQuery(eventsQuery);
}
