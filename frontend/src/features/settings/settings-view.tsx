import { ExternalLink, Monitor, Moon, RefreshCw, Sun, type LucideIcon } from "lucide-react";
import { useTheme } from "next-themes";
import { DetailsPanel } from "@/components/shared/details-panel";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "@/components/ui/card";
import { SwitchRow } from "@/components/ui/switch-row";
import { errorText } from "@/lib/command";
import { cn } from "@/lib/cn";
import { useUiStore } from "@/store/ui-store";
import { openExternalLink, productLinks, useAppVersion, useUpdateCheck } from "./queries";

export const themeOptions: { value: "light" | "dark" | "system"; label: string; icon: LucideIcon }[] = [
  { value: "light", label: "Light", icon: Sun },
  { value: "dark", label: "Dark", icon: Moon },
  { value: "system", label: "System", icon: Monitor },
];

function AppearanceCard() {
  const { theme, setTheme } = useTheme();
  const chosen = theme ?? "system";
  return (
    <Card aria-labelledby="appearance-title">
      <CardHeader>
        <CardTitle id="appearance-title">Appearance</CardTitle>
        <CardDescription>Choose how QuillMesh looks on this device.</CardDescription>
      </CardHeader>
      <CardContent className="grid grid-cols-3 gap-2">
        {themeOptions.map(({ value, label, icon: Icon }) => {
          const pressed = chosen === value;
          return (
            <Button
              key={value}
              variant="outline"
              aria-pressed={pressed}
              onClick={() => setTheme(value)}
              className={cn("h-auto flex-col gap-1 py-3", pressed && "border-primary bg-accent dark:border-primary dark:bg-accent")}
            >
              <Icon aria-hidden="true" />
              {label}
            </Button>
          );
        })}
      </CardContent>
    </Card>
  );
}

function UpdatesCard() {
  const checkOnStartup = useUiStore((state) => state.checkForUpdatesOnStartup);
  const setCheckOnStartup = useUiStore((state) => state.setCheckForUpdatesOnStartup);
  const check = useUpdateCheck(false);
  // The version and the failure's text come from the release host: each in
  // its own isolate.
  const status = check.isError ? (
    <bdi>{errorText(check.error)}</bdi>
  ) : check.data ? (
    check.data.hasUpdate ? (
      <>
        Version <bdi>{check.data.availableVersion}</bdi> is available.
      </>
    ) : (
      "QuillMesh is up to date."
    )
  ) : (
    "Check whenever you are ready."
  );

  return (
    <Card aria-labelledby="updates-title">
      <CardHeader>
        <CardTitle id="updates-title">Updates</CardTitle>
        <CardDescription>Keep the desktop app current.</CardDescription>
      </CardHeader>
      <CardContent className="flex flex-col gap-4">
        <SwitchRow id="check-updates-on-startup" checked={checkOnStartup} onCheckedChange={setCheckOnStartup}>
          <span className="block font-medium">Check on startup</span>
          <span className="block text-xs text-muted-foreground">Look for a newer signed release when QuillMesh opens.</span>
        </SwitchRow>
        <div className="flex items-center justify-between gap-4 border-t pt-4">
          <p role="status" className="text-sm text-muted-foreground">
            {status}
          </p>
          <Button variant="outline" busy={check.isFetching} onClick={() => void check.refetch()}>
            <RefreshCw aria-hidden="true" className={cn(check.isFetching && "animate-spin")} />
            Check now
          </Button>
        </div>
      </CardContent>
    </Card>
  );
}

function AboutCard() {
  const version = useAppVersion();
  return (
    <Card aria-labelledby="about-title">
      <CardHeader>
        <CardTitle id="about-title">About</CardTitle>
        <CardDescription>
          {version.data
            ? `QuillMesh v${version.data} · MCP proxy and management portal`
            : "QuillMesh · MCP proxy and management portal"}
        </CardDescription>
      </CardHeader>
      <CardContent className="flex flex-wrap gap-2">
        <Button variant="outline" onClick={() => void openExternalLink(productLinks.website)}>
          <ExternalLink aria-hidden="true" />
          Website
        </Button>
        <Button variant="outline" onClick={() => void openExternalLink(productLinks.source)}>
          <ExternalLink aria-hidden="true" />
          Source
        </Button>
      </CardContent>
    </Card>
  );
}

export function SettingsView() {
  return (
    <DetailsPanel title="Settings" description="Application preferences and maintenance">
      <div className="flex flex-col gap-5">
        <AppearanceCard />
        <UpdatesCard />
        <AboutCard />
      </div>
    </DetailsPanel>
  );
}
