import { Inbox } from "lucide-react";

export function EmptyState({ text }: { text: string }) {
  return (
    <div className="flex flex-col items-center gap-2 py-6 text-center text-sm text-muted-foreground">
      <Inbox aria-hidden="true" className="size-5" />
      <p>{text}</p>
    </div>
  );
}
