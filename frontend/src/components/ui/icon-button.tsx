import type { LucideIcon } from "lucide-react";
import { Button, type ButtonProps } from "./button";

export type IconButtonProps = Omit<ButtonProps, "children" | "aria-label"> & {
  /// The accessible name, also shown as the hover title.
  label: string;
  icon: LucideIcon;
  iconClassName?: string;
};

/// A small ghost button that shows only an icon.
export function IconButton({ label, icon: Icon, iconClassName, variant = "ghost", size = "icon-sm", ...props }: IconButtonProps) {
  return (
    <Button variant={variant} size={size} aria-label={label} title={label} {...props}>
      <Icon aria-hidden="true" className={iconClassName} />
    </Button>
  );
}
