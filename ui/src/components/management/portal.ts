// Moves a dialog to the management view's root: a frame's backdrop blur
// would otherwise become the containing block of its fixed veil and box.
export function portal(node: HTMLElement): { destroy(): void } {
  const root = document.querySelector(".management") ?? document.body;
  root.append(node);
  return {
    destroy() {
      node.remove();
    },
  };
}
