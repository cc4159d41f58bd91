import { createLazyRoute } from "@tanstack/react-router";
import { AppLayout } from "@/features/layout/app-layout";

export const Route = createLazyRoute("/")({
  component: AppLayout,
});
