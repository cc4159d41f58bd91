// The command client: every program command goes through `invokeCommand`,
// which unwraps the command's response envelope and throws `CommandError`
// for every kind of failure.
import type { z } from "zod/mini";
import { shellInvoke } from "./ipc";
import {
  type CommandCallArgs,
  type CommandData,
  type CommandName,
  type NoDataCommand,
  commandDataSchemas,
  envelopeSchema,
  noDataCommands,
} from "./schemas";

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

const withoutData: ReadonlySet<string> = new Set(noDataCommands);

/// The schema of a command's data, or "none" for a command without data. A
/// name outside the command list cannot be written in the page's code; one
/// that comes anyway is refused before it is sent, never passed through.
function schemaOf(name: CommandName): z.ZodMiniType | "none" {
  if (withoutData.has(name)) return "none";
  const schema: z.ZodMiniType | undefined = Object.hasOwn(commandDataSchemas, name)
    ? commandDataSchemas[name as Exclude<CommandName, NoDataCommand>]
    : undefined;
  if (!schema) throw new CommandError("UNKNOWN-COMMAND", `${name} is not a command of this interface`);
  return schema;
}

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

/// Calls a program command with the arguments it takes and unwraps its
/// envelope: the data checked against the command's schema, nothing for the
/// commands without data, or a `CommandError` for every kind of failure (a
/// rejected call, a failure envelope, an answer of the wrong shape).
export async function invokeCommand<N extends CommandName>(name: N, ...[args]: CommandCallArgs<N>): Promise<CommandData<N>> {
  const schema = schemaOf(name);
  let answer: unknown;
  try {
    answer = await shellInvoke(name, dropUndefined((args ?? {}) as Record<string, unknown>));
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
  if (schema === "none") return undefined as CommandData<N>;
  if (data === undefined || data === null) {
    throw new CommandError("INVALID-RESPONSE", `${name} returned no data`);
  }
  const checked = schema.safeParse(data);
  if (!checked.success) {
    throw new CommandError("INVALID-RESPONSE", `${name} returned data of the wrong shape (${misfit(checked.error)})`, {
      cause: checked.error,
    });
  }
  return checked.data as CommandData<N>;
}
