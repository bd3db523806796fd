// The searches behind the wall's fit, with the laying out replaced by
// arithmetic: the browser tests (e2e/display) measure the real layout.
import { describe, expect, it } from "vitest";
import {
  firstFitting,
  largestFitting,
  packPages,
  provisionalSize,
  scaled,
  SHRINK_FLOOR_PX,
  splitPages,
} from "../../src/lib/textfit";

describe("largestFitting", () => {
  it.each([
    // [what fits up to, min, max, found]
    ["everything", Infinity, 30, 56, 56],
    ["nothing", 0, 30, 56, null],
    ["exactly the floor", 30, 30, 56, 30],
    ["half a step below the ceiling", 55.5, 30, 56, 55.5],
    ["between steps (rounded down)", 41.3, 30, 56, 41],
    ["a range of one size that fits", 30, 30, 30, 30],
    ["a range of one size that does not", 29, 30, 30, null],
  ])("%s", (_, limit, min, max, found) => {
    const tried: number[] = [];
    const result = largestFitting(
      (size) => {
        tried.push(size);
        return size <= limit;
      },
      min,
      max,
    );
    expect(result).toBe(found);
    // A binary search: a handful of layouts, never one per step.
    expect(tried.length).toBeLessThanOrEqual(8);
    expect(tried.every((size) => size >= min && size <= max)).toBe(true);
  });
});

describe("firstFitting", () => {
  it.each([
    [[25, 50, 75], 50, 1],
    [[25, 50, 75], 10, 0],
    [[25, 50, 75], 80, null],
    [[], 0, null],
  ])("in %j from %i on: %s", (choices, from, found) => {
    expect(firstFitting(choices, (choice) => choice >= from)).toBe(found);
  });
});

describe("splitPages", () => {
  it.each([
    {
      name: "items that fit on one page",
      heights: [1, 1, 1],
      room: 5,
      pages: [[0, 3]],
    },
    {
      name: "items over three pages, each as full as it goes",
      heights: [2, 2, 2, 2, 2],
      room: 4,
      pages: [
        [0, 2],
        [2, 4],
        [4, 5],
      ],
    },
    {
      name: "an item taller than the room: a page of its own",
      heights: [1, 9, 1, 1],
      room: 3,
      pages: [
        [0, 1],
        [1, 2],
        [2, 4],
      ],
    },
    { name: "no items", heights: [], room: 3, pages: [] },
  ])("$name", ({ heights, room, pages }) => {
    const fits = (start: number, end: number) =>
      heights.slice(start, end).reduce((sum, height) => sum + height, 0) <=
      room;
    expect(
      splitPages(heights.length, fits).map(({ start, end }) => [start, end]),
    ).toEqual(pages);
  });
});

describe("packPages", () => {
  it.each([
    {
      name: "two columns of room for everything",
      heights: [3, 3, 3, 3],
      columns: 2,
      pages: [[0, 4]],
    },
    {
      name: "a column begins where the next item would not fit",
      heights: [4, 4, 3.5, 6, 5],
      columns: 2,
      pages: [
        [0, 4],
        [4, 5],
      ],
    },
    {
      name: "one column",
      heights: [5, 5, 5],
      columns: 1,
      pages: [
        [0, 2],
        [2, 3],
      ],
    },
    {
      name: "an item taller than a column: a page of its own",
      heights: [2, 14, 2],
      columns: 2,
      pages: [
        [0, 1],
        [1, 2],
        [2, 3],
      ],
    },
    {
      name: "within a pixel of the column counts as fitting",
      heights: [5, 5.8],
      columns: 1,
      pages: [[0, 2]],
    },
    { name: "no items", heights: [], columns: 2, pages: [] },
  ])("$name", ({ heights, columns, pages }) => {
    expect(
      packPages(heights, columns, 10).map(({ start, end }) => [start, end]),
    ).toEqual(pages);
  });
});

describe("sizes for the screen", () => {
  it.each([
    [30, 1080, 30],
    [30, 2160, 60],
    [35, 720, 23.5],
    [56, 768, 40],
  ])("%i px at 1080 lines is %d px at %i lines", (px, lines, expected) => {
    expect(scaled(px, lines)).toBe(expected);
  });

  it.each([
    ["a short text keeps the ceiling", "Tűzriadó!", 96],
    ["2,000 characters get less", "x".repeat(2000), 25],
    ["emoji count as one character each", "🔥".repeat(2000), 25],
    ["an empty text", "", 96],
  ])("the alert's first guess: %s", (_, text, size) => {
    expect(provisionalSize(text, 1728, 594, 96)).toBe(size);
  });

  it("never guesses below the shrink floor", () => {
    expect(provisionalSize("x".repeat(2000), 100, 100, 96)).toBe(
      SHRINK_FLOOR_PX,
    );
  });
});
