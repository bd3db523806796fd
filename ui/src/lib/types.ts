// Types that several layers share. They sit here, the lowest layer that uses
// them, so that no module has to import a store for a type.

/** 0 basic, 1 highlighted, 2 urgent. */
export type Priority = 0 | 1 | 2;

/** What the changes and informations stores hold per document, and what DataItem draws. */
export interface DisplayItem {
  title: string;
  /** An HTML fragment, sanitised when drawn. */
  content?: string;
  priority: Priority;
  hidden?: boolean;
  attributes: Record<string, string | number>;
}

/** The errors the loading screen shows instead of its progress. */
export type LoadingErrorKind =
  "exclamationmark" | "nowifi" | "unauthorizeddevice" | "tokenerror";

/** What the kill switch puts on the page: the maintenance screen, or nothing but the loading screen. */
export type KillSwitchView = "off" | "maintenance" | "blank";
