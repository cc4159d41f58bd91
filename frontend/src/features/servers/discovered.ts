import type { DiscoveredOnServer } from "@/lib/schemas";

export function emptyDiscovered(): DiscoveredOnServer {
  return { tools: [], prompts: [], resources: [], resourceTemplates: [], capabilities: {} };
}

/// Tools, prompts, resources and resource templates together.
export function itemCount(discovered: DiscoveredOnServer | null | undefined): number {
  if (!discovered) return 0;
  return discovered.tools.length + discovered.prompts.length + discovered.resources.length + discovered.resourceTemplates.length;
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
