// Values that come from MCP servers, client files or the network are shown
// as plain text only; anything that is not a string, number or boolean shows
// as nothing rather than breaking the view.
export function textOf(value: unknown): string | undefined {
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  return undefined;
}
