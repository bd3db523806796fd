import { encryptedLocalStorage } from "./localstorage";

export const MIN_ZOOM = 0.5;
export const MAX_ZOOM = 2.5;

/** The zoom after one step, rounded to one decimal; null when outside the bounds. */
export function nextZoom(current: number, step: number): number | null {
  const next = Math.round((current + step) * 10) / 10;
  return next > MAX_ZOOM || next < MIN_ZOOM ? null : next;
}

export function currentZoom(): number {
  const zoom = Number.parseFloat(document.documentElement.style.zoom);
  return Number.isFinite(zoom) ? zoom : 1;
}

export function applyZoom(zoom: number): void {
  document.documentElement.style.zoom = String(zoom);
}

export function stepZoom(step: number): void {
  const next = nextZoom(currentZoom(), step);
  if (next === null) return;
  applyZoom(next);
  encryptedLocalStorage.set("e-zoomLevel", String(next));
}

export function resetZoom(): void {
  applyZoom(1);
  encryptedLocalStorage.set("e-zoomLevel", "1");
}
