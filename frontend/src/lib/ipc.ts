// The desktop shell's call channel. The shell injects
// `window.__QUILLMESH_IPC__` before the page's scripts run; its `invoke`
// resolves with the JSON text of the answer or rejects with a text.
// Everything that talks to the backend goes through `shellInvoke`, which
// parses the text here, in the page: the shell hands over no values. The
// program's commands are called through `invokeCommand` (command.ts), the
// shell's own facilities through `pluginCall`, each with the arguments its
// call takes.

export interface ShellIpc {
  invoke(name: string, args?: Record<string, unknown>): Promise<string>;
}

declare global {
  interface Window {
    __QUILLMESH_IPC__?: ShellIpc;
  }
}

export const shellChannelMissing = "The desktop shell's call channel is not available";

/// The user-timing mark set when the page's first call has been answered.
export const firstAnswerMark = "quillmesh:first-answer";

/// The answer of the call `name`: its JSON text parsed; rejected when the
/// shell rejects the call or answers with anything but JSON text.
export async function shellInvoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const ipc = typeof window === "undefined" ? undefined : window.__QUILLMESH_IPC__;
  if (!ipc || typeof ipc.invoke !== "function") {
    throw new Error(shellChannelMissing);
  }
  const text: unknown = await ipc.invoke(name, args);
  if (performance.getEntriesByName(firstAnswerMark).length === 0) performance.mark(firstAnswerMark);
  if (typeof text !== "string") throw new Error(`${name} was answered with something other than JSON text`);
  try {
    return JSON.parse(text);
  } catch {
    throw new Error(`${name} was answered with text that is not JSON`);
  }
}

/// The shell's own facilities and the arguments each takes.
export interface PluginArgs {
  "plugin:app|version": Record<string, never>;
  "plugin:shell|open": { path: string };
}

/// A call of one of the shell's own facilities: its answer parsed, unchecked
/// (the caller reads the one value it expects).
export function pluginCall<N extends keyof PluginArgs>(
  name: N,
  ...[args]: PluginArgs[N] extends Record<string, never> ? [] : [args: PluginArgs[N]]
): Promise<unknown> {
  return shellInvoke(name, args ?? {});
}
