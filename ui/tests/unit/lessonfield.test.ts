// The lesson field of a change: what staff type, and what is stored or refused.
import { describe, expect, it } from "vitest";
import { parseLesson } from "../../src/lib/lessonfield";

const RANGE = "Az óra száma 0 és 8 közötti egész szám lehet.";

describe("parseLesson with a timetable of 8 lessons", () => {
  it.each([
    ["0", { lesson: 0 }],
    ["1", { lesson: 1 }],
    ["8", { lesson: 8 }],
    // Surrounding spaces and a leading zero change nothing.
    [" 3", { lesson: 3 }],
    ["3 ", { lesson: 3 }],
    ["03", { lesson: 3 }],
    ["", { error: "Az óra száma kötelező." }],
    ["   ", { error: "Az óra száma kötelező." }],
    ["9", { error: RANGE }],
    ["35", { error: RANGE }],
    ["99", { error: RANGE }],
    // What Number() or a number input would have bent into a lesson.
    ["3,5", { error: RANGE }],
    ["3.5", { error: RANGE }],
    ["3.0", { error: RANGE }],
    ["1e1", { error: RANGE }],
    ["0x3", { error: RANGE }],
    ["+3", { error: RANGE }],
    ["-1", { error: RANGE }],
    ["3 5", { error: RANGE }],
    ["３", { error: RANGE }],
    ["٣", { error: RANGE }],
    ["0003", { error: RANGE }],
    ["Infinity", { error: RANGE }],
    ["<b>3</b>", { error: RANGE }],
  ])("%j -> %j", (text, expected) => {
    expect(parseLesson(text, 8)).toEqual(expected);
  });

  it("names the timetable's own range", () => {
    expect(parseLesson("10", 10)).toEqual({ lesson: 10 });
    expect(parseLesson("11", 10)).toEqual({
      error: "Az óra száma 0 és 10 közötti egész szám lehet.",
    });
  });
});
