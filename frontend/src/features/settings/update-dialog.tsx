import { Download, LoaderCircle } from "lucide-react";
import { useState } from "react";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { formatReleaseDate } from "@/lib/format";
import { useUiStore } from "@/store/ui-store";
import { useInstallUpdate, useUpdateCheck } from "./queries";

export function UpdateDialog() {
  const checkOnStartup = useUiStore((state) => state.checkForUpdatesOnStartup);
  const check = useUpdateCheck(checkOnStartup);
  const install = useInstallUpdate();
  const [dismissed, setDismissed] = useState<string | undefined>(undefined);

  const result = check.data;
  if (!result || !result.hasUpdate) return null;
  const open = result.availableVersion !== dismissed;
  const released = result.releaseDate ? formatReleaseDate(result.releaseDate) : "";

  return (
    <Dialog
      open={open}
      onOpenChange={(next) => {
        if (!next) setDismissed(result.availableVersion);
      }}
    >
      <DialogContent>
        <DialogHeader>
          <DialogTitle>
            QuillMesh <bdi>{result.availableVersion}</bdi> is available
          </DialogTitle>
          <DialogDescription>
            You are running <bdi>{result.currentVersion}</bdi>
            {released ? (
              <>
                {" · released "}
                <bdi>{released}</bdi>
              </>
            ) : null}
            .
          </DialogDescription>
        </DialogHeader>
        <div
          tabIndex={0}
          aria-label="Release notes"
          dir="auto"
          className="relative max-h-72 overflow-y-auto overscroll-contain rounded-md border bg-muted p-3 text-sm break-words whitespace-pre-wrap"
        >
          {result.releaseNotes || "No release notes were provided."}
        </div>
        <DialogFooter>
          <Button variant="outline" busy={install.isPending} onClick={() => setDismissed(result.availableVersion)}>
            Later
          </Button>
          <Button busy={install.isPending} onClick={() => install.mutate()}>
            {install.isPending ? <LoaderCircle aria-hidden="true" className="animate-spin" /> : <Download aria-hidden="true" />}
            Download and restart
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
