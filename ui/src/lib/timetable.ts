// The school day's timetable, from the Remote Config strings `classTimes`
// and `lunchBreaks`. Parsing is strict: a timetable that cannot give one
// well-defined period for every moment of the day is refused as a whole.

/** A time of day in seconds after midnight. */
export type SecondOfDay = number;

export interface Lesson {
  start: SecondOfDay;
  end: SecondOfDay;
}

export interface Timetable {
  /** Lesson i is lessons[i - 1]; in order of the day, never overlapping. */
  lessons: Lesson[];
  lunchBreaks: number[];
}

export type TimetableResult =
  { ok: true; timetable: Timetable } | { ok: false; reason: string };

const TIME_OF_DAY = /^(\d{1,2}):(\d{2}):(\d{2})$/;

function parseTimeOfDay(text: unknown): SecondOfDay | null {
  if (typeof text !== "string") return null;
  const match = TIME_OF_DAY.exec(text.trim());
  if (!match) return null;
  const [hours, minutes, seconds] = match.slice(1).map(Number) as [
    number,
    number,
    number,
  ];
  if (hours > 23 || minutes > 59 || seconds > 59) return null;
  return hours * 3600 + minutes * 60 + seconds;
}

function fail(reason: string): TimetableResult {
  return { ok: false, reason };
}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function parseTimetable(
  classTimesText: string,
  lunchBreaksText: string,
): TimetableResult {
  const classTimes = parseJson(classTimesText);
  if (
    !classTimes ||
    typeof classTimes !== "object" ||
    Array.isArray(classTimes)
  )
    return fail("classTimes is not a JSON object");
  const entries = Object.entries(classTimes as Record<string, unknown>);
  if (entries.length === 0) return fail("classTimes has no lessons");

  const lessons: Lesson[] = [];
  for (let number = 1; number <= entries.length; number++) {
    const value = (classTimes as Record<string, unknown>)[String(number)];
    if (!value || typeof value !== "object")
      return fail(`classTimes keys are not the lessons 1 to ${entries.length}`);
    const { start: startText, end: endText } = value as Record<string, unknown>;
    const start = parseTimeOfDay(startText);
    const end = parseTimeOfDay(endText);
    if (start === null || end === null)
      return fail(`lesson ${number} has no valid start and end (H:MM:SS)`);
    if (end < start) return fail(`lesson ${number} ends before it starts`);
    const previous = lessons[lessons.length - 1];
    if (previous && start <= previous.end)
      return fail(`lesson ${number} starts before lesson ${number - 1} ends`);
    lessons.push({ start, end });
  }

  const lunchBreaks = parseJson(lunchBreaksText);
  if (
    !Array.isArray(lunchBreaks) ||
    !lunchBreaks.every((n) => Number.isInteger(n))
  )
    return fail("lunchBreaks is not a JSON array of lesson numbers");

  return { ok: true, timetable: { lessons, lunchBreaks } };
}
