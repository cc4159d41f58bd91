// The records the commands answer with, as schemas: every answer is checked
// against its command's schema where it enters (`invokeCommand`), and the
// screens' types are inferred from them. Records written by the command
// layer are read strictly (a member of the wrong type is the command's
// invalid answer); the items an MCP server listed keep every member they
// came with, since a save sends the discovery back as it was found.
import { z } from "zod/mini";

// The page's content security policy allows no eval: schemas are checked by
// walking them, never by code generated at run time (set before any schema
// is built).
z.config({ jitless: true });

// Optional members of MCP items: absent, null, or of their type.
const optionalText = z.nullish(z.string());

export const toolSchema = z.looseObject({
  name: z.string(),
  description: optionalText,
  inputSchema: z.optional(z.unknown()),
});

export const promptArgumentSchema = z.looseObject({
  name: z.string(),
  required: z.nullish(z.boolean()),
});

export const promptSchema = z.looseObject({
  name: z.string(),
  description: optionalText,
  arguments: z.nullish(z.array(promptArgumentSchema)),
});

export const resourceSchema = z.looseObject({
  name: z.string(),
  description: optionalText,
  uri: z.string(),
});

export const resourceTemplateSchema = z.looseObject({
  name: z.string(),
  description: optionalText,
  uriTemplate: z.string(),
});

export const discoveredSchema = z.object({
  tools: z.array(toolSchema),
  prompts: z.array(promptSchema),
  resources: z.array(resourceSchema),
  resourceTemplates: z.array(resourceTemplateSchema),
  capabilities: z.record(z.string(), z.unknown()),
});

export const serverRecordSchema = z.object({
  id: z.string(),
  name: z.string(),
  transport: z.string(),
  command: z.nullable(z.string()),
  env: z.nullable(z.record(z.string(), z.string())),
  url: z.nullable(z.string()),
  description: z.nullable(z.string()),
  discovered: z.nullable(discoveredSchema),
  templateKey: z.nullable(z.string()),
  createdAt: z.number(),
  updatedAt: z.number(),
});

export const serverTemplateSchema = z.object({
  key: z.string(),
  name: z.string(),
  description: z.string(),
  transport: z.string(),
  command: z.nullable(z.string()),
  env: z.nullable(z.string()),
  url: z.nullable(z.string()),
});

export const clientRecordSchema = z.object({
  id: z.string(),
  name: z.string(),
  status: z.string(),
  configPath: z.string(),
  createdAt: z.number(),
  updatedAt: z.number(),
  templateKey: z.nullish(z.string()),
});

export const systemEventSchema = z.object({
  id: z.string(),
  source: z.string(),
  eventType: z.string(),
  payload: z.nullable(z.string()),
});

export const updateCheckSchema = z.object({
  hasUpdate: z.boolean(),
  currentVersion: z.string(),
  availableVersion: z.string(),
  releaseDate: z.string(),
  releaseNotes: z.string(),
});

/// The data of every command the interface reads an answer from; the
/// commands of `noDataCommands` are not here (their data is never read).
export const commandDataSchemas = {
  get_servers: z.object({ servers: z.array(serverRecordSchema) }),
  get_server_templates: z.object({ templates: z.array(serverTemplateSchema) }),
  save_server: z.object({ id: z.string() }),
  discover_resources: z.object({ discovered: discoveredSchema }),
  scan_clients: z.object({ clients: z.array(clientRecordSchema) }),
  get_client_server_ids: z.object({ serverIds: z.array(z.string()) }),
  get_system_events: z.array(systemEventSchema),
  check_for_updates: updateCheckSchema,
} as const;

export type DataCommand = keyof typeof commandDataSchemas;
export type CommandData<N extends DataCommand> = z.infer<(typeof commandDataSchemas)[N]>;

/// The response envelope. Its error object is read leniently: a missing code
/// or message has a text of the client's own, and validation messages that
/// are not texts are shown in their text form.
export const envelopeSchema = z.object({
  success: z.boolean(),
  data: z.optional(z.unknown()),
  error: z.catch(
    z.nullish(
      z.object({
        code: z.optional(z.unknown()),
        message: z.optional(z.unknown()),
        validation: z.optional(z.unknown()),
      }),
    ),
    undefined,
  ),
});

export type ToolInfo = z.infer<typeof toolSchema>;
export type PromptInfo = z.infer<typeof promptSchema>;
export type PromptArgumentInfo = z.infer<typeof promptArgumentSchema>;
export type ResourceInfo = z.infer<typeof resourceSchema>;
export type ResourceTemplateInfo = z.infer<typeof resourceTemplateSchema>;
export type DiscoveredOnServer = z.infer<typeof discoveredSchema>;
export type ServerRecord = z.infer<typeof serverRecordSchema>;
export type ServerTemplate = z.infer<typeof serverTemplateSchema>;
export type ClientRecord = z.infer<typeof clientRecordSchema>;
export type SystemEvent = z.infer<typeof systemEventSchema>;
export type UpdateCheckResult = z.infer<typeof updateCheckSchema>;
export type Transport = "stdio" | "http";

/// What the forms send to `save_server` and `discover_resources`.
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
