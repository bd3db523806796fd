// Records every value a reactive read takes, as a component would see it.
import { flushSync } from "svelte";

export function watch<T>(read: () => T): { values: T[]; stop(): void } {
  const values: T[] = [];
  const stop = $effect.root(() => {
    $effect(() => {
      values.push(read());
    });
  });
  flushSync();
  return { values, stop };
}
