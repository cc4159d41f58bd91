import { Box, CirclePlus } from "lucide-react";
import { IconButton } from "@/components/ui/icon-button";
import { useUiStore } from "@/store/ui-store";
import { SidebarSection } from "@/components/shared/sidebar-section";
import { useServers } from "./queries";

// Every server shows the same green dot.
const serverDot = <span aria-hidden="true" className="size-1.5 shrink-0 rounded-full bg-status-green" />;
const serverMarker = () => serverDot;

export function ServersSection() {
  const expanded = useUiStore((state) => state.serversExpanded);
  const setExpanded = useUiStore((state) => state.setServersExpanded);
  const selection = useUiStore((state) => state.selection);
  const select = useUiStore((state) => state.select);
  const servers = useServers();

  return (
    <SidebarSection
      label="Servers"
      icon={Box}
      expanded={expanded}
      onExpandedChange={setExpanded}
      action={
        <IconButton
          label="Add server"
          icon={CirclePlus}
          onClick={() => select({ kind: "server", mode: "create", transport: "stdio" })}
        />
      }
      list={servers}
      loadingLabel="Loading…"
      unavailableText="Servers unavailable"
      emptyText="No servers yet"
      marker={serverMarker}
      currentId={selection.kind === "server" && selection.mode !== "create" ? selection.id : undefined}
      onOpen={(server) => select({ kind: "server", mode: "view", id: server.id })}
    />
  );
}
