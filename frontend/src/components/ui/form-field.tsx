import type { ReactNode } from "react";
import { Label } from "./label";

/// What a field's control carries: its id, and while a message shows, the
/// invalid mark and the message as its description.
export interface FieldControlProps {
  id: string;
  "aria-invalid"?: true;
  "aria-describedby"?: string;
}

export interface FormFieldProps {
  id: string;
  label: string;
  /// Shown below the control in small destructive text.
  message?: string;
  children(control: FieldControlProps): ReactNode;
}

/// A label above its control, the field's message below it.
export function FormField({ id, label, message, children }: FormFieldProps) {
  const messageId = `${id}-message`;
  return (
    <div className="flex flex-col gap-2">
      <Label htmlFor={id}>{label}</Label>
      {children({ id, "aria-invalid": message ? true : undefined, "aria-describedby": message ? messageId : undefined })}
      {message ? (
        <p id={messageId} className="text-sm text-destructive">
          {message}
        </p>
      ) : null}
    </div>
  );
}
