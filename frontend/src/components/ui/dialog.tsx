import * as DialogPrimitive from "@radix-ui/react-dialog";
import { XIcon } from "lucide-react";
import { type ComponentProps, useEffect, useRef } from "react";
import { exposeListsAgain } from "@/components/ui/list";
import { cn } from "@/lib/cn";
import { controlAt, focusInView, focusIsLost, focusReturnTarget, focusScopesOf } from "@/lib/focus-return";
import { focusRingClass } from "@/lib/focus-ring";

export const Dialog = DialogPrimitive.Root;

/// The focus a dialog takes on open, given back on close to what opened it.
/// The dialogs are controlled and have no trigger element of their own, so
/// the opener is noted as the dialog opens: the control of the last pointer
/// press when no key was pressed since (WebKit does not focus a button that
/// is clicked), else the element that has the focus. On close it gets the
/// focus back, or, built anew meanwhile, the list or section it stood in
/// (`focusReturnTarget`); unless the focus is somewhere already (the details
/// area that a confirmed removal closed has placed it).
function useFocusReturn() {
  const pressed = useRef<HTMLElement | null>(null);
  const opener = useRef<{ element: HTMLElement | null; scopes: Element[] } | null>(null);
  useEffect(() => {
    const press = (event: Event) => {
      pressed.current = controlAt(event.target);
    };
    const key = () => {
      pressed.current = null;
    };
    document.addEventListener("pointerdown", press, true);
    document.addEventListener("keydown", key, true);
    return () => {
      document.removeEventListener("pointerdown", press, true);
      document.removeEventListener("keydown", key, true);
    };
  }, []);

  return {
    noteOpener() {
      const active = focusIsLost() ? null : document.activeElement;
      const element = pressed.current?.isConnected ? pressed.current : active instanceof HTMLElement ? active : null;
      opener.current = { element, scopes: element ? focusScopesOf(element) : [] };
    },
    giveBack(event: Event) {
      // Instead of the dialog's own, which knows no trigger.
      event.preventDefault();
      const noted = opener.current;
      opener.current = null;
      const target = noted && focusIsLost() ? focusReturnTarget(noted.element, noted.scopes) : null;
      if (target) focusInView(target);
    },
  };
}

export function DialogContent({
  className,
  children,
  showClose = true,
  onOpenAutoFocus,
  onCloseAutoFocus,
  ...props
}: ComponentProps<typeof DialogPrimitive.Content> & { showClose?: boolean }) {
  const focusReturn = useFocusReturn();
  return (
    <DialogPrimitive.Portal>
      <DialogPrimitive.Overlay className="fixed inset-0 z-50 bg-black/50 data-[state=closed]:animate-overlay-out data-[state=open]:animate-overlay-in" />
      <DialogPrimitive.Content
        onOpenAutoFocus={(event) => {
          focusReturn.noteOpener();
          onOpenAutoFocus?.(event);
        }}
        onCloseAutoFocus={(event) => {
          // The page is no longer hidden from assistive technology.
          exposeListsAgain();
          onCloseAutoFocus?.(event);
          if (!event.defaultPrevented) focusReturn.giveBack(event);
        }}
        className={cn(
          "fixed top-1/2 left-1/2 z-50 grid w-full max-w-[calc(100%-2rem)] -translate-x-1/2 -translate-y-1/2 gap-4 rounded-lg border bg-background p-6 shadow-lg sm:max-w-lg data-[state=closed]:animate-dialog-out data-[state=open]:animate-dialog-in",
          className,
        )}
        {...props}
      >
        {children}
        {showClose && (
          // Faint until pointed at or focused: its ring is drawn at full strength.
          <DialogPrimitive.Close className={`absolute top-4 right-4 rounded-xs opacity-70 transition-opacity hover:opacity-100 focus-visible:opacity-100 focus:outline-hidden disabled:pointer-events-none [&_svg]:size-4 ${focusRingClass}`}>
            <XIcon aria-hidden="true" />
            <span className="sr-only">Close</span>
          </DialogPrimitive.Close>
        )}
      </DialogPrimitive.Content>
    </DialogPrimitive.Portal>
  );
}

export function DialogHeader({ className, ...props }: ComponentProps<"div">) {
  return <div className={cn("flex flex-col gap-2 text-center sm:text-left", className)} {...props} />;
}

export function DialogFooter({ className, ...props }: ComponentProps<"div">) {
  return <div className={cn("flex flex-col-reverse gap-2 sm:flex-row sm:justify-end", className)} {...props} />;
}

export function DialogTitle({ className, ...props }: ComponentProps<typeof DialogPrimitive.Title>) {
  return <DialogPrimitive.Title className={cn("text-lg leading-none font-semibold", className)} {...props} />;
}

export function DialogDescription({ className, ...props }: ComponentProps<typeof DialogPrimitive.Description>) {
  return <DialogPrimitive.Description className={cn("text-sm text-muted-foreground", className)} {...props} />;
}
