import { beforeEach, describe, expect, it } from "vitest";
import {
  applyZoom,
  currentZoom,
  nextZoom,
  stepZoom,
} from "../../src/utils/zoom";
import { encryptedLocalStorage } from "../../src/utils/localstorage";

describe("page zoom", () => {
  beforeEach(() => {
    localStorage.clear();
    document.documentElement.style.removeProperty("zoom");
  });

  it.each([
    [1, 0.1, 1.1],
    [1.2, -0.1, 1.1],
    [2.4, 0.1, 2.5],
    [0.6, -0.1, 0.5],
    [2.5, 0.1, null],
    [0.5, -0.1, null],
  ])("from %f by %f gives %s", (current, step, expected) => {
    expect(nextZoom(current, step)).toBe(expected);
  });

  it("starts from 1 when no zoom is set and stores the new level as text", () => {
    expect(currentZoom()).toBe(1);
    stepZoom(0.1);
    expect(currentZoom()).toBeCloseTo(1.1);
    expect(encryptedLocalStorage.get("e-zoomLevel")).toBe("1.1");
  });

  it.each([
    [2.5, 0.1],
    [0.5, -0.1],
  ])("at %f a step of %f changes and stores nothing", (zoom, step) => {
    applyZoom(zoom);
    stepZoom(step);
    expect(currentZoom()).toBe(zoom);
    expect(encryptedLocalStorage.get("e-zoomLevel")).toBe("");
  });
});
