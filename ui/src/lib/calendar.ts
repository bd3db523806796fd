// School days and times of day in the machine's local calendar: a screen runs
// in the school's time zone, and so does the panel on the school's computers.
// A day is its date as text, "YYYY-MM-DD": what a change's `day` field holds.
// Such texts compare in date order.

const DAY = /^(\d{4})-(\d{2})-(\d{2})$/;
const DATE_TIME = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/;
/** Firestore keeps timestamps up to the end of the year 9999. */
const LAST_MILLIS = Date.UTC(10_000, 0, 1) - 1;

const pad = (n: number, width = 2) => String(n).padStart(width, "0");

/** A local date and time; years below 100 stay themselves (the Date constructor would add 1900). */
function localDate(
  year: number,
  month: number,
  day: number,
  hours = 0,
  minutes = 0,
): Date {
  const date = new Date(2000, 0, 1, hours, minutes);
  date.setFullYear(year, month - 1, day);
  return date;
}

/** The local day of `millis`. */
export function localDay(millis: number): string {
  const date = new Date(millis);
  return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

/** A date that exists, written "YYYY-MM-DD" (year 1 to 9999). */
export function isDay(value: unknown): value is string {
  if (typeof value !== "string") return false;
  const match = DAY.exec(value);
  if (!match) return false;
  const [year, month, day] = match.slice(1).map(Number) as [
    number,
    number,
    number,
  ];
  if (year < 1) return false;
  const date = localDate(year, month, day);
  return (
    date.getFullYear() === year &&
    date.getMonth() === month - 1 &&
    date.getDate() === day
  );
}

/** Local midnight at the start of `day` (a valid day). */
export function dayStart(day: string): number {
  const [year, month, date] = day.split("-").map(Number) as [
    number,
    number,
    number,
  ];
  return localDate(year, month, date).getTime();
}

export function addDays(day: string, days: number): string {
  const date = new Date(dayStart(day));
  date.setDate(date.getDate() + days);
  return localDay(date.getTime());
}

function isWeekend(day: string): boolean {
  const weekday = new Date(dayStart(day)).getDay();
  return weekday === 0 || weekday === 6;
}

/** The first weekday after `day`: Friday, Saturday and Sunday lead to Monday. */
export function nextSchoolDay(day: string): string {
  let next = addDays(day, 1);
  while (isWeekend(next)) next = addDays(next, 1);
  return next;
}

/** "2026. 12. 21.", as the log names a day. */
export function shortDay(day: string): string {
  const [year, month, date] = day.split("-");
  return `${year}. ${month}. ${date}.`;
}

const LONG_DAY = new Intl.DateTimeFormat("hu-HU", {
  year: "numeric",
  month: "long",
  day: "numeric",
  weekday: "long",
});

/** "2026. december 21., hétfő", as the panel names a day. */
export function longDay(day: string): string {
  return LONG_DAY.format(new Date(dayStart(day)));
}

const WEEKDAY = new Intl.DateTimeFormat("hu-HU", { weekday: "long" });

/** "hétfő" */
export function weekdayName(day: string): string {
  return WEEKDAY.format(new Date(dayStart(day)));
}

/**
 * The time a datetime-local field holds ("YYYY-MM-DDTHH:mm", local), in
 * milliseconds; null for an empty field, a time that does not exist, or one
 * that Firestore cannot store.
 */
export function parseDateTimeField(value: string): number | null {
  const match = DATE_TIME.exec(value);
  if (!match) return null;
  const [year, month, day, hours, minutes] = match.slice(1).map(Number) as [
    number,
    number,
    number,
    number,
    number,
  ];
  if (year < 1 || hours > 23 || minutes > 59) return null;
  const date = localDate(year, month, day, hours, minutes);
  if (date.getMonth() !== month - 1 || date.getDate() !== day) return null;
  const millis = date.getTime();
  return millis <= LAST_MILLIS ? millis : null;
}

/** `millis` as a datetime-local field writes it. */
export function dateTimeFieldValue(millis: number): string {
  const date = new Date(millis);
  return `${localDay(millis)}T${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

const SHORT_TIME = new Intl.DateTimeFormat("hu-HU", {
  year: "numeric",
  month: "short",
  day: "numeric",
  hour: "numeric",
  minute: "2-digit",
});

/** "2026. dec. 21. 8:00", as the panel names a notice's start and end. */
export function shortDateTime(millis: number): string {
  return SHORT_TIME.format(new Date(millis));
}
