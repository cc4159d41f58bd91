import { useEffect, useState } from "react";
import { restorePreferences, useUiStore } from "@/store/ui-store";
import { UpdateDialog } from "../settings/update-dialog";
import { DetailsArea } from "./details-area";
import { OverviewPane } from "./overview-pane";
import { Sidebar } from "./sidebar";

export function AppLayout() {
  const [restored, setRestored] = useState(() => useUiStore.persist.hasHydrated());

  useEffect(() => {
    if (restored) return;
    let live = true;
    void restorePreferences().finally(() => {
      if (live) setRestored(true);
    });
    return () => {
      live = false;
    };
  }, [restored]);

  if (!restored) {
    return (
      <div className="flex h-screen items-center justify-center bg-background font-mono text-sm text-muted-foreground">
        Starting quillmesh…
      </div>
    );
  }
  return (
    <div className="flex h-screen min-w-[760px] overflow-hidden bg-background">
      <Sidebar />
      <OverviewPane />
      <DetailsArea />
      <UpdateDialog />
    </div>
  );
}
