import { DetailRow, DetailsPanel } from "@/components/shared/details-panel";
import { ErrorBlock } from "@/components/shared/error-block";
import { LoadingRow } from "@/components/shared/loading-row";
import { errorText } from "@/lib/command";
import { eventTimeText, formatPayload } from "@/lib/format";
import { IsolatedJson } from "@/lib/isolate";
import { scrollBoxClass } from "@/lib/scroll-box";
import { useSystemEvents } from "./queries";
import { SourceBadge } from "./source-badge";

export function EventView({ id }: { id: string }) {
  const events = useSystemEvents();
  if (events.isPending) {
    return (
      <DetailsPanel title="System event" loading>
        <LoadingRow label="Loading event…" />
      </DetailsPanel>
    );
  }
  if (events.isError) {
    return (
      <DetailsPanel title="System event">
        <ErrorBlock message={errorText(events.error)} />
      </DetailsPanel>
    );
  }
  const event = events.data.find((candidate) => candidate.id === id);
  if (!event) {
    return (
      <DetailsPanel title="System event">
        <ErrorBlock message="This event is no longer in the recent event window." />
      </DetailsPanel>
    );
  }
  return (
    <DetailsPanel title={<bdi>{event.eventType}</bdi>} description="System event">
      <dl>
        <DetailRow label="Source">
          <SourceBadge source={event.source} />
        </DetailRow>
        <DetailRow label="Time">{eventTimeText(event.id)}</DetailRow>
        <DetailRow label="Event ID">
          <code className="font-mono text-xs break-all">{event.id}</code>
        </DetailRow>
      </dl>
      <section aria-labelledby="payload-heading" className="mt-6 flex flex-col gap-2">
        <h3 id="payload-heading" className="text-sm font-semibold">
          Payload
        </h3>
        <pre
          tabIndex={0}
          aria-labelledby="payload-heading"
          data-scroll-box=""
          className={`${scrollBoxClass} max-h-[520px] overflow-auto rounded-md border bg-muted p-3 font-mono text-sm`}
        >
          <IsolatedJson text={formatPayload(event.payload)} />
        </pre>
      </section>
    </DetailsPanel>
  );
}
