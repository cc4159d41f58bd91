import type { ReactNode } from "react";
import { cn } from "@/lib/cn";
import { rovingIndexAttribute } from "@/lib/roving-focus";
import { Switch } from "./switch";

export interface SwitchRowProps {
  id: string;
  checked: boolean;
  onCheckedChange(checked: boolean): void;
  /// The row's text, left of the switch; it names the switch.
  children: ReactNode;
  className?: string;
  /// In a list with roving focus: the switch's tab index and row index.
  tabIndex?: number;
  rovingIndex?: number;
}

/// A row that is wholly the label of its switch. Its text keeps a normal
/// line height: a one-line text cut with an ellipsis clips whatever reaches
/// above a line box as tight as its font size (the tops of capitals, in
/// WebKit).
export function SwitchRow({ id, checked, onCheckedChange, children, className, tabIndex, rovingIndex }: SwitchRowProps) {
  return (
    <label htmlFor={id} className={cn("flex cursor-pointer items-center justify-between gap-4 text-sm leading-normal", className)}>
      <span className="min-w-0 flex-1">{children}</span>
      <Switch
        id={id}
        checked={checked}
        onCheckedChange={onCheckedChange}
        tabIndex={tabIndex}
        {...(rovingIndex === undefined ? {} : { [rovingIndexAttribute]: rovingIndex })}
      />
    </label>
  );
}
