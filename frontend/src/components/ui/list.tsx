import type { ComponentProps } from "react";

/// A list that assistive technology reads as a list in every engine. Lists
/// here are drawn without markers, and WebKit exposes such a list, named or
/// not, as a plain group unless it stands in a navigation landmark; the role
/// keeps it a list.
export function List(props: ComponentProps<"ul">) {
  return <ul role="list" {...props} />;
}
