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
    // The screen is exactly the window's height and clips whatever is inside
    // it: only its own boxes scroll, never the page.
    <div className="relative flex h-full min-w-[760px] overflow-clip bg-background">
      <Sidebar />
      <OverviewPane />
      <DetailsArea />
      <UpdateDialog />
    </div>
  );
}
