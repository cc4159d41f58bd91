// The records as the commands write them (only the members the screens use).

export interface ToolInfo {
  name?: unknown;
  description?: unknown;
  inputSchema?: unknown;
}

export interface PromptArgumentInfo {
  name?: unknown;
  required?: unknown;
}

export interface PromptInfo {
  name?: unknown;
  description?: unknown;
  arguments?: unknown;
}

export interface ResourceInfo {
  name?: unknown;
  description?: unknown;
  uri?: unknown;
}

export interface ResourceTemplateInfo {
  name?: unknown;
  description?: unknown;
  uriTemplate?: unknown;
}

export interface DiscoveredOnServer {
  tools: ToolInfo[];
  prompts: PromptInfo[];
  resources: ResourceInfo[];
  resourceTemplates: ResourceTemplateInfo[];
  capabilities: Record<string, unknown>;
}

export type Transport = "stdio" | "http";

export interface ServerRecord {
  id: string;
  name: string;
  transport: string;
  command: string | null;
  env: Record<string, string> | null;
  url: string | null;
  description: string | null;
  discovered: DiscoveredOnServer | null;
  templateKey: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface ServerTemplate {
  key: string;
  name: string;
  description: string;
  transport: string;
  command: string | null;
  env: string | null;
  url: string | null;
}

export interface ServerFormData {
  name: string;
  transport: string;
  command?: string | null;
  env?: Record<string, string> | null;
  url?: string | null;
  description?: string | null;
  templateKey?: string | null;
  discovered: DiscoveredOnServer;
}

export interface ClientRecord {
  id: string;
  name: string;
  status: string;
  configPath: string;
  createdAt: number;
  updatedAt: number;
  templateKey?: string | null;
}

export interface SystemEvent {
  id: string;
  source: string;
  eventType: string;
  payload: string | null;
}

export interface UpdateCheckResult {
  hasUpdate: boolean;
  currentVersion: string;
  availableVersion: string;
  releaseDate: string;
  releaseNotes: string;
}
