export type Theme = "light" | "dark";

/** The Remote Config `theme`; any other value keeps the light palette. */
export function themeFrom(value: string): Theme {
  if (value === "light" || value === "dark") return value;
  console.warn(`[INIT] Unknown theme "${value}"; using "light".`);
  return "light";
}
