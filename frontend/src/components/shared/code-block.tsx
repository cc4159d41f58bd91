/// A command line, an address or a path: small monospace on the muted
/// background, wrapping anywhere, in its own isolate.
export function CodeBlock({ children }: { children: string }) {
  return (
    <code className="block rounded-md bg-muted px-2 py-1 font-mono text-xs break-all">
      <bdi>{children}</bdi>
    </code>
  );
}
