// One route, "/": its view (the whole screen) lives in a bundle of its own
// that is loaded on first use.
import type { QueryClient } from "@tanstack/react-query";
import { createMemoryHistory, createRootRouteWithContext, createRoute, createRouter, Outlet } from "@tanstack/react-router";
import { LoadingScreen } from "./loading-screen";

export interface RouterContext {
  queryClient: QueryClient;
}

const rootRoute = createRootRouteWithContext<RouterContext>()({
  component: Outlet,
});

const indexRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/",
}).lazy(() => import("../routes/index.lazy").then((module) => module.Route));

const routeTree = rootRoute.addChildren([indexRoute]);

export function createAppRouter(queryClient: QueryClient) {
  return createRouter({
    routeTree,
    // The page is served as index.html from the shell's own origin; the one
    // screen never navigates, so the location lives in memory.
    history: createMemoryHistory({ initialEntries: ["/"] }),
    context: { queryClient },
    defaultPendingComponent: LoadingScreen,
    defaultPendingMs: 0,
    defaultPendingMinMs: 0,
  });
}

declare module "@tanstack/react-router" {
  interface Register {
    router: ReturnType<typeof createAppRouter>;
  }
}
