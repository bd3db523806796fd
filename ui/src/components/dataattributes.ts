import type { DisplayItem } from "../lib/types";

/** One `data-` attribute per attribute of a display item, for the element that draws it. */
export function dataAttributes(
  attributes: DisplayItem["attributes"],
): Record<string, string | number> {
  return Object.fromEntries(
    Object.entries(attributes).map(([key, value]) => [`data-${key}`, value]),
  );
}
