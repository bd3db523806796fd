// The lesson field of a change: a whole number of the day's timetable, typed
// as plain digits. Anything a number input or Number() would bend into a
// number ("3,5" -> 35, "1e1" -> 10, "0x3", "+3") is refused instead.

const DIGITS = /^\d{1,3}$/;

/**
 * The lesson typed in `text` (surrounding spaces and leading zeros are
 * harmless: " 3" and "03" are lesson 3), or the Hungarian text that says why
 * it is refused. `lessons`: how many lessons the timetable has; lesson 0 is
 * the one before the first.
 */
export function parseLesson(
  text: string,
  lessons: number,
): { lesson: number } | { error: string } {
  const trimmed = text.trim();
  if (trimmed === "") return { error: "Az óra száma kötelező." };
  const lesson = DIGITS.test(trimmed) ? Number(trimmed) : NaN;
  if (!Number.isInteger(lesson) || lesson > lessons)
    return {
      error: `Az óra száma 0 és ${lessons} közötti egész szám lehet.`,
    };
  return { lesson };
}
