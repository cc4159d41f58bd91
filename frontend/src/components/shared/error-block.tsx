import { CircleAlert } from "lucide-react";
import { Button } from "@/components/ui/button";

export function ErrorBlock({ message, onRetry }: { message: string; onRetry?: () => void }) {
  return (
    <div role="alert" className="flex flex-col items-center gap-2 px-3 py-4 text-center text-sm text-destructive">
      <CircleAlert aria-hidden="true" className="size-5" />
      <p className="break-words [overflow-wrap:anywhere]">
        <bdi>{message}</bdi>
      </p>
      {onRetry && (
        <Button variant="outline" size="sm" onClick={onRetry}>
          Retry
        </Button>
      )}
    </div>
  );
}
