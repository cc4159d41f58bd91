// The command client: every program command goes through `invokeCommand`,
// which unwraps the command's response envelope and throws `CommandError`
// for every kind of failure.
import type { z } from "zod/mini";
import { shellInvoke } from "./ipc";
import { type CommandData, type DataCommand, commandDataSchemas, envelopeSchema } from "./schemas";

export type ValidationMap = Record<string, string>;

export class CommandError extends Error {
  readonly code: string;
  readonly validation?: ValidationMap;
  override readonly cause?: unknown;

  constructor(code: string, message: string, options: { validation?: ValidationMap; cause?: unknown } = {}) {
    super(message);
    this.name = "CommandError";
    this.code = code;
    if (options.validation !== undefined) this.validation = options.validation;
    if (options.cause !== undefined) this.cause = options.cause;
  }
}

/// Commands whose success carries nothing: they resolve with nothing,
/// whatever `data` holds.
export const noDataCommands: ReadonlySet<string> = new Set([
  "remove_server",
  "remove_client",
  "install_connector",
  "uninstall_connector",
  "update_client",
  "set_client_server_ids",
  "update_app",
]);

/// The text shown for any failure: an error's message, else its text form.
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error !== null && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/// A copy of the arguments without members whose value is undefined, at any
/// depth of plain objects (arrays keep their elements).
export function dropUndefined<T>(value: T): T {
  if (Array.isArray(value)) return value.map((item) => dropUndefined(item)) as T;
  if (!isPlainObject(value)) return value;
  const out: Record<string, unknown> = {};
  for (const [key, member] of Object.entries(value)) {
    if (member !== undefined) out[key] = dropUndefined(member);
  }
  return out as T;
}

function readValidation(value: unknown): ValidationMap | undefined {
  if (!isPlainObject(value)) return undefined;
  const out: ValidationMap = {};
  for (const [key, message] of Object.entries(value)) {
    out[key] = typeof message === "string" ? message : String(message);
  }
  return out;
}

const nonEmptyText = (value: unknown): string | undefined => (typeof value === "string" && value !== "" ? value : undefined);

/// Where an answer departs from its schema, in one line: the path of the
/// first finding and its message.
function misfit(error: z.core.$ZodError): string {
  const [issue] = error.issues;
  if (!issue) return "unreadable";
  const where = issue.path.length > 0 ? issue.path.map(String).join(".") : "the data";
  // The small build of the schema library carries no texts of its own.
  const what = issue.code === "invalid_type" ? `expected ${issue.expected}` : issue.code.replaceAll("_", " ");
  return `${where}: ${what}`;
}

/// Calls a program command and unwraps its envelope: the data checked
/// against the command's schema, nothing for the commands without data, or
/// a `CommandError` for every kind of failure (a rejected call, a failure
/// envelope, an answer of the wrong shape).
export async function invokeCommand<N extends DataCommand>(name: N, args?: Record<string, unknown>): Promise<CommandData<N>>;
export async function invokeCommand(name: string, args?: Record<string, unknown>): Promise<unknown>;
export async function invokeCommand(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  let answer: unknown;
  try {
    answer = await shellInvoke(name, dropUndefined(args));
  } catch (rejection) {
    throw new CommandError("INVOKE-FAILED", errorText(rejection), { cause: rejection });
  }
  const envelope = envelopeSchema.safeParse(answer);
  if (!envelope.success) {
    throw new CommandError("INVALID-RESPONSE", `${name} returned an answer that is not a command response`);
  }
  const { success, data, error } = envelope.data;
  if (!success) {
    const code = nonEmptyText(error?.code) ?? "COMMAND-FAILED";
    const message = nonEmptyText(error?.message) ?? `${name} failed without an error message`;
    const validation = readValidation(error?.validation);
    throw new CommandError(code, message, validation ? { validation } : {});
  }
  if (noDataCommands.has(name)) return undefined;
  if (data === undefined || data === null) {
    throw new CommandError("INVALID-RESPONSE", `${name} returned no data`);
  }
  const schema = (commandDataSchemas as Record<string, z.ZodMiniType>)[name];
  if (!schema) return data;
  const checked = schema.safeParse(data);
  if (!checked.success) {
    throw new CommandError("INVALID-RESPONSE", `${name} returned data of the wrong shape (${misfit(checked.error)})`, {
      cause: checked.error,
    });
  }
  return checked.data;
}
