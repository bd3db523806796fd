// Keeps an alert above everything else on the page, the browser's top layer
// included. The element is a <dialog> shown as a modal dialog: the topmost
// modal dialog is drawn over the rest of the top layer, and only it takes
// pointer and keys. Whatever enters the top layer later (another modal
// dialog, a popover, a full-screen element) would be drawn over it, so it
// then leaves and enters again: the last one in is drawn on top. Escape does
// not close it. Where modal dialogs are missing, the element's own z-index
// has to do.
export function topmost(node: HTMLDialogElement): { destroy(): void } {
  if (typeof node.showModal !== "function") return { destroy() {} };

  let active = true;
  const raise = () => {
    if (!active || !node.isConnected) return;
    try {
      if (node.open) node.close();
      node.showModal();
    } catch (error) {
      console.error("[ALERT] Could not bring the alert to the top:", error);
    }
  };
  const newState = (event: Event) => (event as ToggleEvent).newState;

  const onCancel = (event: Event) => event.preventDefault();
  // Closed all the same (a second Escape, page script): it stays as long as the alert does.
  const onClose = () => {
    if (!node.open) raise();
  };
  const onBeforeToggle = (event: Event) => {
    // Runs after the script that opens the other element has put it in.
    if (event.target !== node && newState(event) === "open")
      queueMicrotask(raise);
  };
  const onToggle = (event: Event) => {
    if (event.target !== node && newState(event) === "open") raise();
  };
  // showModal() sets the open attribute as the dialog enters the top layer.
  const dialogs = new MutationObserver((records) => {
    if (
      records.some(
        (record) =>
          record.target !== node &&
          (record.target as Element).hasAttribute("open"),
      )
    )
      raise();
  });

  node.addEventListener("cancel", onCancel);
  node.addEventListener("close", onClose);
  document.addEventListener("beforetoggle", onBeforeToggle, true);
  document.addEventListener("toggle", onToggle, true);
  document.addEventListener("fullscreenchange", raise);
  dialogs.observe(document, {
    subtree: true,
    attributes: true,
    attributeFilter: ["open"],
  });
  raise();

  return {
    destroy() {
      active = false;
      node.removeEventListener("cancel", onCancel);
      node.removeEventListener("close", onClose);
      document.removeEventListener("beforetoggle", onBeforeToggle, true);
      document.removeEventListener("toggle", onToggle, true);
      document.removeEventListener("fullscreenchange", raise);
      dialogs.disconnect();
      // Closed before it goes, focus returns to where it was (a text field).
      if (node.open) node.close();
    },
  };
}
