// The command client: every program command goes through `invokeCommand`,
// which unwraps the command's response envelope and throws `CommandError`
// for every kind of failure.
import { shellInvoke } from "./ipc";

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

export async function invokeCommand<T = void>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  let answer: unknown;
  try {
    answer = await shellInvoke(name, dropUndefined(args));
  } catch (rejection) {
    throw new CommandError("INVOKE-FAILED", errorText(rejection), { cause: rejection });
  }
  if (!isPlainObject(answer) || typeof answer.success !== "boolean") {
    throw new CommandError("INVALID-RESPONSE", `${name} returned an answer that is not a command response`);
  }
  if (!answer.success) {
    const error = isPlainObject(answer.error) ? answer.error : undefined;
    const code = typeof error?.code === "string" && error.code !== "" ? error.code : "COMMAND-FAILED";
    const message =
      typeof error?.message === "string" && error.message !== "" ? error.message : `${name} failed without an error message`;
    const validation = readValidation(error?.validation);
    throw new CommandError(code, message, validation ? { validation } : {});
  }
  if (noDataCommands.has(name)) return undefined as T;
  if (answer.data === undefined || answer.data === null) {
    throw new CommandError("INVALID-RESPONSE", `${name} returned no data`);
  }
  return answer.data as T;
}

/// A list member of a command's data; a missing or malformed list is the
/// command's invalid answer.
export function listOf<T>(name: string, value: unknown): T[] {
  if (!Array.isArray(value)) throw new CommandError("INVALID-RESPONSE", `${name} returned no data`);
  return value as T[];
}
