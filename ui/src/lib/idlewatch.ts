// A wall screen left in the management panel goes back to the display after
// a while without input, and with it the panel's sign-in.

/** What counts as someone at the screen. */
export const INPUT_EVENTS = [
  "keydown",
  "pointerdown",
  "pointermove",
  "wheel",
  "touchstart",
  "touchmove",
] as const;

/**
 * Calls `onIdle` once when `ms` pass without input on `target`; every input
 * starts the wait again. Returns what ends the watch.
 */
export function watchIdle(
  target: EventTarget,
  ms: number,
  onIdle: () => void,
): () => void {
  let lastPointer = "";
  let timer = setTimeout(fire, ms);

  function fire(): void {
    stop();
    onIdle();
  }
  function input(event: Event): void {
    // Events that a script makes up are nobody at the screen.
    if (!event.isTrusted) return;
    if (event.type === "pointermove") {
      // A pointer that does not move (a page that moves under it) is no input.
      const { screenX, screenY } = event as PointerEvent;
      const at = `${screenX},${screenY}`;
      if (at === lastPointer) return;
      lastPointer = at;
    }
    clearTimeout(timer);
    timer = setTimeout(fire, ms);
  }
  function stop(): void {
    clearTimeout(timer);
    for (const type of INPUT_EVENTS)
      target.removeEventListener(type, input, { capture: true });
  }

  for (const type of INPUT_EVENTS)
    target.addEventListener(type, input, { capture: true, passive: true });
  return stop;
}
