// The browser's own alert, confirm, prompt and print dialogs stop the page's
// script until someone answers: the display, its heartbeat to the host and
// the overlay alert would freeze on an unattended screen. The page uses none
// of them; any call is logged and answered at once instead.

const REFUSED = {
  alert: undefined,
  confirm: false,
  prompt: null,
  print: undefined,
} as const;

export function refuseBlockingDialogs(target: Window = window): void {
  for (const [name, answer] of Object.entries(REFUSED)) {
    const refuse = (...args: unknown[]) => {
      console.error(
        `[INIT] A blocking ${name}() dialog was refused:`,
        String(args[0] ?? "").slice(0, 200),
      );
      return answer;
    };
    try {
      // Fixed for good, so that nothing can put the browser's dialog back.
      Object.defineProperty(target, name, {
        value: refuse,
        writable: false,
        configurable: false,
      });
    } catch (error) {
      console.error(`[INIT] Could not replace ${name}():`, error);
    }
  }
}
