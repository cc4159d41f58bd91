import { ChevronsLeft, ChevronsRight, CirclePlus, Settings } from "lucide-react";
import { Button } from "@/components/ui/button";
import { useUiStore } from "@/store/ui-store";
import { ClientsSection } from "../clients/clients-section";
import { ServersSection } from "../servers/servers-section";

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

export function Sidebar() {
  const collapsed = useUiStore((state) => state.leftSidebarCollapsed);
  const toggle = useUiStore((state) => state.toggleLeftSidebar);
  const select = useUiStore((state) => state.select);

  if (collapsed) {
    return (
      <div className="flex w-14 shrink-0 flex-col items-center border-r border-sidebar-border bg-sidebar py-3 text-sidebar-foreground">
        <ProductMark />
        <nav aria-label="Primary" className="mt-5 flex flex-col gap-2">
          <Button
            variant="ghost"
            size="icon-sm"
            aria-label="Add server"
            title="Add server"
            onClick={() => select({ kind: "server", mode: "create", transport: "stdio" })}
          >
            <CirclePlus aria-hidden="true" />
          </Button>
          <Button variant="ghost" size="icon-sm" aria-label="Settings" title="Settings" onClick={() => select({ kind: "settings" })}>
            <Settings aria-hidden="true" />
          </Button>
        </nav>
        <Button variant="ghost" size="icon-sm" className="mt-auto" aria-label="Expand sidebar" title="Expand sidebar" onClick={toggle}>
          <ChevronsRight aria-hidden="true" />
        </Button>
      </div>
    );
  }

  return (
    <div className="flex w-72 shrink-0 flex-col border-r border-sidebar-border bg-sidebar text-sidebar-foreground">
      <div className="flex h-14 shrink-0 items-center gap-2 border-b border-sidebar-border px-4">
        <ProductMark />
        <span className="font-mono text-sm font-semibold">quillmesh</span>
        <Button
          variant="ghost"
          size="icon-sm"
          className="ml-auto"
          aria-label="Collapse sidebar"
          title="Collapse sidebar"
          onClick={toggle}
        >
          <ChevronsLeft aria-hidden="true" />
        </Button>
      </div>
      <nav aria-label="Entities" className="flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto p-3">
        <ServersSection />
        <ClientsSection />
      </nav>
      <div className="border-t border-sidebar-border p-3">
        <Button variant="ghost" className="w-full justify-start" onClick={() => select({ kind: "settings" })}>
          <Settings aria-hidden="true" />
          Settings
        </Button>
      </div>
    </div>
  );
}
