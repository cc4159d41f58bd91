// Renders a piece of the interface with its own query cache and toasts,
// against a stand-in for the shell's call channel.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { render } from "@testing-library/react";
import { ThemeProvider } from "next-themes";
import type { ReactElement } from "react";
import { Toaster } from "sonner";
import { vi } from "vitest";

export type Handler = (args: Record<string, unknown>) => unknown;

/// A shell whose commands answer from `handlers` (a value or a function of
/// the arguments, answered as its JSON text as the desktop shell does; a
/// thrown error becomes the call's rejection). Every call is recorded.
export function fakeShell(handlers: Record<string, Handler>) {
  const invoke = vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
    const handler = handlers[name];
    if (!handler) throw `Command ${name} not found`;
    return JSON.stringify(await handler(args));
  });
  window.__QUILLMESH_IPC__ = { invoke };
  const callsOf = (name: string) => invoke.mock.calls.filter(([called]) => called === name).map(([, args]) => args);
  return { invoke, callsOf };
}

export const ok = (data: unknown = null) => ({ success: true, data });
export const failed = (code: string, message: string, validation?: Record<string, string>) => ({
  success: false,
  error: validation ? { code, message, validation } : { code, message },
});

export function renderWithApp(ui: ReactElement) {
  const queryClient = new QueryClient({
    defaultOptions: { queries: { retry: false, staleTime: 30_000, refetchOnWindowFocus: false }, mutations: { retry: false } },
  });
  const result = render(
    <ThemeProvider attribute="class" storageKey="theme" defaultTheme="system" enableSystem disableTransitionOnChange>
      <QueryClientProvider client={queryClient}>
        {ui}
        <Toaster />
      </QueryClientProvider>
    </ThemeProvider>,
  );
  return { ...result, queryClient };
}

/// A text matcher for the element whose whole text is `text`, also when
/// parts of it stand in elements of their own (names in their isolates).
export function wholeText(text: string) {
  return (_content: string, element: Element | null) =>
    element !== null &&
    element.textContent === text &&
    [...element.children].every((child) => child.textContent !== text);
}
