import type { DiscoveredOnServer } from "@/lib/types";

export function emptyDiscovered(): DiscoveredOnServer {
  return { tools: [], prompts: [], resources: [], resourceTemplates: [], capabilities: {} };
}

function lengthOf(list: unknown): number {
  return Array.isArray(list) ? list.length : 0;
}

/// Tools, prompts, resources and resource templates together.
export function itemCount(discovered: DiscoveredOnServer | null | undefined): number {
  if (!discovered) return 0;
  return (
    lengthOf(discovered.tools) +
    lengthOf(discovered.prompts) +
    lengthOf(discovered.resources) +
    lengthOf(discovered.resourceTemplates)
  );
}

/// A template's environment text as the form's initial environment: the
/// text members of a JSON object; anything else gives no environment.
export function templateEnv(text: string | null | undefined): Record<string, string> | undefined {
  if (!text) return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) return undefined;
  const env: Record<string, string> = {};
  for (const [name, value] of Object.entries(parsed)) {
    if (typeof value === "string") env[name] = value;
  }
  return env;
}

function listIn(value: unknown): never[] {
  return (Array.isArray(value) ? value : []) as never[];
}

/// A discovery result with every list present, whatever the server sent.
export function normaliseDiscovered(value: unknown): DiscoveredOnServer {
  const d = (value !== null && typeof value === "object" ? value : {}) as Record<string, unknown>;
  const capabilities = d.capabilities;
  return {
    tools: listIn(d.tools),
    prompts: listIn(d.prompts),
    resources: listIn(d.resources),
    resourceTemplates: listIn(d.resourceTemplates),
    capabilities:
      capabilities !== null && typeof capabilities === "object" && !Array.isArray(capabilities)
        ? (capabilities as Record<string, unknown>)
        : {},
  };
}
