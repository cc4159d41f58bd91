import { type ReactNode, useState } from "react";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/components/ui/dialog";

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  /// Names in it stand in their own isolates (set by the caller).
  description: ReactNode;
  confirmLabel: string;
  pending?: boolean;
  onOpenChange(open: boolean): void;
  /// Rejects when the action failed; the action reports its own failure.
  onConfirm(): Promise<void>;
}

export function ConfirmDialog({ open, title, description, confirmLabel, pending = false, onOpenChange, onConfirm }: ConfirmDialogProps) {
  const [working, setWorking] = useState(false);
  const busy = working || pending;

  const confirm = async () => {
    setWorking(true);
    let done = false;
    try {
      await onConfirm();
      done = true;
    } catch {
      // Stays open for another attempt.
    } finally {
      setWorking(false);
    }
    if (done) onOpenChange(false);
  };

  return (
    <Dialog
      open={open}
      onOpenChange={(next) => {
        if (!busy) onOpenChange(next);
      }}
    >
      <DialogContent
        onEscapeKeyDown={(event) => busy && event.preventDefault()}
        onPointerDownOutside={(event) => busy && event.preventDefault()}
        onInteractOutside={(event) => busy && event.preventDefault()}
      >
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          <DialogDescription>{description}</DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button variant="outline" busy={busy} onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button variant="destructive" busy={busy} onClick={() => void confirm()}>
            {busy ? "Working…" : confirmLabel}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
