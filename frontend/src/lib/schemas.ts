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

/// How a server is reached: a local program over stdio, or Streamable HTTP.
/// The storage holds no other.
export const transportSchema = z.enum(["stdio", "http"]);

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
  transport: transportSchema,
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
  transport: transportSchema,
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

export const clientTemplateSchema = z.object({
  key: z.string(),
  name: z.string(),
  configTemplate: z.string(),
  os: z.string(),
});

/// What the forms send to `save_server` and `discover_resources`: a member
/// the form never had is left out, one a record held as null stays null.
export const serverFormSchema = z.object({
  name: z.string(),
  transport: transportSchema,
  command: z.nullish(z.string()),
  env: z.nullish(z.record(z.string(), z.string())),
  url: z.nullish(z.string()),
  description: z.nullish(z.string()),
  templateKey: z.nullish(z.string()),
  discovered: discoveredSchema,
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

/// The data of every command that answers with some, each checked against
/// its schema where it enters the page; the commands of `noDataCommands`
/// answer with nothing (whatever data they carry is never read).
export const commandDataSchemas = {
  get_servers: z.object({ servers: z.array(serverRecordSchema) }),
  get_server: serverRecordSchema,
  get_server_templates: z.object({ templates: z.array(serverTemplateSchema) }),
  get_server_template_by_key: serverTemplateSchema,
  save_server: z.object({ id: z.string() }),
  discover_resources: z.object({ discovered: discoveredSchema }),
  get_clients: z.object({ clients: z.array(clientRecordSchema) }),
  scan_clients: z.object({ clients: z.array(clientRecordSchema) }),
  get_client_templates: z.object({ templates: z.array(clientTemplateSchema) }),
  get_client_server_ids: z.object({ serverIds: z.array(z.string()) }),
  get_system_events: z.array(systemEventSchema),
  check_for_updates: updateCheckSchema,
} as const;

/// The commands whose success carries nothing: they resolve with nothing,
/// whatever `data` holds.
export const noDataCommands = [
  "remove_server",
  "remove_client",
  "install_connector",
  "uninstall_connector",
  "update_client",
  "set_client_server_ids",
  "update_app",
] as const;

export type DataCommand = keyof typeof commandDataSchemas;
export type NoDataCommand = (typeof noDataCommands)[number];
export type CommandName = DataCommand | NoDataCommand;
export type CommandData<N extends CommandName> = N extends DataCommand ? z.infer<(typeof commandDataSchemas)[N]> : undefined;

/// A command that takes no arguments.
type NoArgs = Record<string, never>;

/// The arguments of each command, as the command table reads them.
export interface CommandArgs {
  get_servers: NoArgs;
  get_server: { id: string };
  save_server: { request: { id?: string; form: ServerFormData } };
  remove_server: { id: string };
  discover_resources: { request: { form: ServerFormData } };
  get_server_templates: NoArgs;
  get_server_template_by_key: { key: string };
  get_clients: NoArgs;
  scan_clients: NoArgs;
  get_client_templates: NoArgs;
  install_connector: { id: string };
  uninstall_connector: { id: string };
  remove_client: { id: string };
  update_client: { id: string; form: { name: string } };
  get_client_server_ids: { id: string };
  set_client_server_ids: { request: { clientId: string; serverIds: string[] } };
  get_system_events: { limit?: number; beforeId?: string };
  check_for_updates: NoArgs;
  update_app: NoArgs;
}

/// The argument list of a call of `N`: none for a command without
/// arguments (an object that may leave out every member is optional).
export type CommandCallArgs<N extends CommandName> = CommandArgs[N] extends NoArgs
  ? []
  : Partial<CommandArgs[N]> extends CommandArgs[N]
    ? [args?: CommandArgs[N]]
    : [args: CommandArgs[N]];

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
export type ClientTemplate = z.infer<typeof clientTemplateSchema>;
export type SystemEvent = z.infer<typeof systemEventSchema>;
export type UpdateCheckResult = z.infer<typeof updateCheckSchema>;
export type Transport = z.infer<typeof transportSchema>;
export type ServerFormData = z.infer<typeof serverFormSchema>;
