// The colours the alert form offers first. They are data, stored as typed
// (the rules take "#" and six hex digits), not the page's own colours.
export const DEFAULT_ALERT_BACKGROUND = "#242424";
export const DEFAULT_ALERT_COLOUR = "#FF9F0A";
