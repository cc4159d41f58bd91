import { ChevronsLeft, ChevronsRight, CirclePlus, Settings } from "lucide-react";
import { Button } from "@/components/ui/button";
import { IconButton } from "@/components/ui/icon-button";
import { useUiStore } from "@/store/ui-store";
import { ClientsSection } from "../clients/clients-section";
import { ServersSection } from "../servers/servers-section";
import { scrollBoxClass } from "@/lib/scroll-box";

function ProductMark() {
  return (
    <span
      aria-hidden="true"
      className="flex size-7 shrink-0 items-center justify-center rounded-lg bg-primary text-xs font-bold text-primary-foreground"
    >
      Q
    </span>
  );
}

// The sidebar is a landmark of its own, so that nothing in it (the product
// word, the footer) stands outside one.
const frameClass = "flex shrink-0 flex-col border-r border-sidebar-border bg-sidebar text-sidebar-foreground";

export function Sidebar() {
  const collapsed = useUiStore((state) => state.leftSidebarCollapsed);
  const toggle = useUiStore((state) => state.toggleLeftSidebar);
  const select = useUiStore((state) => state.select);
  const addServer = () => select({ kind: "server", mode: "create", transport: "stdio" });
  const openSettings = () => select({ kind: "settings" });

  if (collapsed) {
    return (
      <aside aria-label="Sidebar" className={`${frameClass} w-14 items-center py-3`}>
        <ProductMark />
        <nav aria-label="Primary" className="mt-5 flex flex-col gap-2">
          <IconButton label="Add server" icon={CirclePlus} onClick={addServer} />
          <IconButton label="Settings" icon={Settings} onClick={openSettings} />
        </nav>
        <IconButton label="Expand sidebar" icon={ChevronsRight} className="mt-auto" onClick={toggle} />
      </aside>
    );
  }

  return (
    <aside aria-label="Sidebar" className={`${frameClass} w-72`}>
      <div className="flex h-14 shrink-0 items-center gap-2 border-b border-sidebar-border px-4">
        <ProductMark />
        <span className="font-mono text-sm font-semibold">quillmesh</span>
        <IconButton label="Collapse sidebar" icon={ChevronsLeft} className="ml-auto" onClick={toggle} />
      </div>
      <nav
        aria-label="Entities"
        data-scroll-box=""
        className={`${scrollBoxClass} flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto p-3`}
      >
        <ServersSection />
        <ClientsSection />
      </nav>
      <div className="shrink-0 border-t border-sidebar-border p-3">
        <Button variant="ghost" className="w-full justify-start" onClick={openSettings}>
          <Settings aria-hidden="true" />
          Settings
        </Button>
      </div>
    </aside>
  );
}
