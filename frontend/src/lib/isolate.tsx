// Text from outside inside text of our own: each piece in its own
// bidirectional isolate, so that a right-to-left name or an override
// character (U+202E) reorders nothing beside it.
import type { ReactNode } from "react";

// A JSON string token: its quotes and its content (escapes included).
const stringToken = /"((?:[^"\\\n]|\\.)*)"/g;

/// JSON text (a payload, a schema) with the content of every string in its
/// own isolate; the quotes, keys' colons and commas stay in place. Other
/// text shows as it is, its quoted parts isolated likewise.
export function IsolatedJson({ text }: { text: string }): ReactNode {
  const parts: ReactNode[] = [];
  let at = 0;
  for (const match of text.matchAll(stringToken)) {
    const start = match.index;
    if (start > at) parts.push(text.slice(at, start));
    parts.push('"', <bdi key={start}>{match[1]}</bdi>, '"');
    at = start + match[0].length;
  }
  if (at < text.length) parts.push(text.slice(at));
  return <>{parts}</>;
}
