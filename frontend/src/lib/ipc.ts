// The desktop shell's call channel. The shell injects
// `window.__QUILLMESH_IPC__` before the page's scripts run; its `invoke`
// resolves with the answer's JSON value or rejects with a text. Everything
// that talks to the backend goes through `shellInvoke`.

export interface ShellIpc {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __QUILLMESH_IPC__?: ShellIpc;
  }
}

export const shellChannelMissing = "The desktop shell's call channel is not available";

export function shellInvoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const ipc = typeof window === "undefined" ? undefined : window.__QUILLMESH_IPC__;
  if (!ipc || typeof ipc.invoke !== "function") {
    return Promise.reject(new Error(shellChannelMissing));
  }
  try {
    return Promise.resolve(ipc.invoke(name, args));
  } catch (error) {
    return Promise.reject(error);
  }
}
