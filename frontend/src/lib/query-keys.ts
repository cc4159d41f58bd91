// The query cache's keys; the screens share the cached results under them.
export const queryKeys = {
  servers: ["servers"] as const,
  serverTemplates: ["server-templates"] as const,
  clients: ["clients"] as const,
  clientServers: (clientId: string) => ["clients", clientId, "servers"] as const,
  events: ["events"] as const,
  updateCheck: ["updates", "check"] as const,
  appVersion: ["app-version"] as const,
};
