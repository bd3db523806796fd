import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import defaults from "../../src/utils/remote_config_defaults.json";
import { installFakeHost, type FakeHost } from "../support/fakehost";

const remote = vi.hoisted(() => ({}) as Record<string, string>);
vi.mock("../../src/utils/firebase", () => ({
  remoteString: vi.fn((key: string) => remote[key] ?? ""),
}));
vi.mock("../../src/utils/crashreport", () => ({ reportError: vi.fn() }));

const { statusStore, statusText } =
  await import("../../src/stores/status.svelte");
// The changes' expiry scan, which the display hands to every tick.
const scanAndRemoveExpiredChanges = vi.fn();
const updateCountdown = (now: number) =>
  statusStore.tick(now, scanAndRemoveExpiredChanges);
const resetStatus = () => statusStore.reset();
/** The store's fields as a plain object. */
const statusFields = () => ({
  periodType: statusStore.periodType,
  startTime: statusStore.startTime,
  endTime: statusStore.endTime,
  periodIndex: statusStore.periodIndex,
  machinePeriodIndex: statusStore.machinePeriodIndex,
  timeLeftFormatted: statusStore.timeLeftFormatted,
  progressBarWidth: statusStore.progressBarWidth,
  problem: statusStore.problem,
});
const { reportError } = await import("../../src/utils/crashreport");
const { appState } = await import("../../src/stores/appstate.svelte");
const { remoteString } = await import("../../src/utils/firebase");
const timetableReads = () =>
  vi.mocked(remoteString).mock.calls.filter(([key]) => key === "classTimes")
    .length;

// Monday 14 December 2026, local time (the tests run in Europe/Budapest).
const monday = (h: number, m: number, s: number, ms = 0) =>
  new Date(2026, 11, 14, h, m, s, ms).getTime();
const saturday = new Date(2026, 11, 19, 10, 0, 0).getTime();
const sunday = new Date(2026, 11, 20, 10, 0, 0).getTime();

const CUSTOM = {
  classTimes: JSON.stringify({
    1: { start: "7:45:00", end: "8:29:59" },
    2: { start: "8:40:00", end: "9:24:59" },
    3: { start: "9:35:00", end: "10:19:59" },
  }),
  lunchBreaks: "[1]",
};

let host: FakeHost;
const heartbeats = () => host.calls.filter((c) => c.name === "heartbeat");

beforeEach(() => {
  Object.assign(remote, defaults);
  resetStatus();
  appState.killSwitch = "off";
  host = installFakeHost();
  vi.mocked(scanAndRemoveExpiredChanges).mockClear();
  vi.mocked(reportError).mockClear();
  vi.mocked(remoteString).mockClear();
});
afterEach(() => host.remove());

describe("the status tick over a school day", () => {
  it.each([
    // timetable, time, text, bar width, machinePeriodIndex
    [
      "default",
      monday(8, 7, 30),
      "A tanítás hamarosan elkezdődik, még: 7:30",
      50,
      0,
    ],
    [
      "default",
      monday(6, 15, 0),
      "A tanítás hamarosan elkezdődik, még: 2 óra 0 perc",
      0,
      0,
    ],
    [
      "default",
      monday(8, 15, 0),
      "Jelenleg a(z) 1. tanítási óra van, még: 44:59",
      100,
      1,
    ],
    [
      "default",
      monday(8, 59, 59),
      "Jelenleg a(z) 1. tanítási óra van, még: 0:00",
      0,
      1,
    ],
    [
      "default",
      monday(9, 0, 0),
      "Hátralévő idő a(z) 1. szünetből: 10:00",
      100,
      1.5,
    ],
    [
      "default",
      monday(10, 50, 0),
      "Hátralévő idő a(z) 3. szünetből: 10:00",
      100,
      3.5,
    ],
    [
      "default",
      monday(11, 45, 0),
      "A(z) 1. nagyszünet van, még: 20:00",
      100,
      4.5,
    ],
    [
      "default",
      monday(12, 50, 0),
      "A(z) 2. nagyszünet van, még: 20:00",
      100,
      5.5,
    ],
    [
      "default",
      monday(15, 34, 59),
      "Jelenleg a(z) 8. tanítási óra van, még: 0:00",
      0,
      8,
    ],
    [
      "default",
      monday(15, 35, 0),
      "A tanítás már befejeződött. Jó pihenést!",
      100,
      99,
    ],
    ["default", saturday, "A mai napon nincs tanítás.", 0, -1],
    ["default", sunday, "A mai napon nincs tanítás.", 0, -1],
    // Lesson 1 before 8:00: the bar would run backwards, so it stays empty.
    [
      "custom",
      monday(7, 40, 0),
      "A tanítás hamarosan elkezdődik, még: 5:00",
      0,
      0,
    ],
    [
      "custom",
      monday(8, 30, 0),
      "A(z) 1. nagyszünet van, még: 10:00",
      100,
      1.5,
    ],
    [
      "custom",
      monday(9, 30, 0),
      "Hátralévő idő a(z) 2. szünetből: 5:00",
      50,
      2.5,
    ],
    [
      "custom",
      monday(10, 20, 0),
      "A tanítás már befejeződött. Jó pihenést!",
      100,
      99,
    ],
  ])("%s timetable at %s", (timetable, now, text, width, index) => {
    if (timetable === "custom") Object.assign(remote, CUSTOM);
    updateCountdown(now);
    expect(statusText(statusStore)).toBe(text);
    // Breaks start one second after the lesson's last second.
    expect(statusStore.progressBarWidth).toBeCloseTo(width, 0);
    expect(statusStore.machinePeriodIndex).toBe(index);
    expect(heartbeats()).toHaveLength(1);
  });

  it("counts a lesson down second by second and empties its bar", () => {
    const start = monday(10, 5, 0);
    updateCountdown(start + 30 * 60_000);
    expect(statusStore.periodType).toBe("class");
    expect(statusStore.periodIndex).toBe(3);
    expect(statusStore.timeLeftFormatted).toBe("14:59");
    // 30 of 44:59 minutes gone.
    expect(statusStore.progressBarWidth).toBeCloseTo(
      100 - (1800 / 2699) * 100,
      5,
    );
  });

  it("computes a period once and counts down from the cache until it ends", () => {
    for (let s = 0; s < 60; s++) updateCountdown(monday(9, 1, s));
    expect(timetableReads()).toBe(1);
    expect(statusStore.timeLeftFormatted).toBe("8:01");
    updateCountdown(monday(9, 10, 0));
    expect(timetableReads()).toBe(2);
    expect(statusStore.periodIndex).toBe(2);
    expect(heartbeats()).toHaveLength(61);
  });

  it("keeps the after-school period until midnight, then starts the next day with the scan", () => {
    updateCountdown(monday(15, 40, 0, 250));
    expect(statusStore.cachedUntil).toBe(monday(23, 59, 59, 999));
    updateCountdown(monday(23, 59, 59, 250));
    expect(statusStore.periodType).toBe("afterSchool");
    expect(scanAndRemoveExpiredChanges).not.toHaveBeenCalled();

    const tuesday = new Date(2026, 11, 15, 0, 0, 0, 250).getTime();
    updateCountdown(tuesday);
    expect(statusStore.periodType).toBe("beforeSchool");
    expect(statusStore.timeLeftFormatted).toBe("8 óra 15 perc");
    expect(statusStore.progressBarWidth).toBe(0);
    expect(scanAndRemoveExpiredChanges).toHaveBeenCalledWith(tuesday);
    expect(scanAndRemoveExpiredChanges).toHaveBeenCalledTimes(1);
    // The cached before-school period does not scan again.
    updateCountdown(tuesday + 1000);
    expect(scanAndRemoveExpiredChanges).toHaveBeenCalledTimes(1);
  });

  it("goes from Friday evening to a day off at midnight", () => {
    updateCountdown(new Date(2026, 11, 18, 20, 0, 0).getTime());
    expect(statusStore.periodType).toBe("afterSchool");
    updateCountdown(new Date(2026, 11, 19, 0, 0, 1).getTime());
    expect(statusText(statusStore)).toBe("A mai napon nincs tanítás.");
    expect(scanAndRemoveExpiredChanges).not.toHaveBeenCalled();
  });

  it.each(["maintenance", "blank"] as const)(
    "only sends heartbeats while the kill switch shows %s",
    (view) => {
      updateCountdown(monday(9, 0, 0));
      const before = statusFields();
      appState.killSwitch = view;
      updateCountdown(monday(11, 0, 0));
      expect(statusFields()).toEqual(before);
      expect(heartbeats()).toHaveLength(2);
    },
  );
});

describe("a timetable that breaks the data model", () => {
  it.each([
    ["unparsable JSON", { classTimes: "{1: 8:00" }],
    [
      "keys not from 1",
      {
        classTimes: JSON.stringify({
          0: { start: "8:00:00", end: "8:45:00" },
          1: { start: "9:00:00", end: "9:45:00" },
        }),
      },
    ],
    [
      "a missing lesson",
      {
        classTimes: JSON.stringify({
          1: { start: "8:00:00", end: "8:45:00" },
          3: { start: "9:00:00", end: "9:45:00" },
        }),
      },
    ],
    [
      "overlapping lessons",
      {
        classTimes: JSON.stringify({
          1: { start: "8:00:00", end: "9:00:00" },
          2: { start: "8:30:00", end: "9:45:00" },
        }),
      },
    ],
    [
      "lessons out of order",
      {
        classTimes: JSON.stringify({
          1: { start: "10:00:00", end: "10:45:00" },
          2: { start: "8:00:00", end: "8:45:00" },
        }),
      },
    ],
    [
      "a bad time of day",
      { classTimes: JSON.stringify({ 1: { start: "8:00", end: "8:45:00" } }) },
    ],
    ["no lessons", { classTimes: "{}" }],
    ["lunch breaks that are not lesson numbers", { lunchBreaks: '["4"]' }],
  ])(
    "%s: a clear status text, one report, a heartbeat every tick",
    (_name, broken) => {
      Object.assign(remote, broken);
      for (let s = 0; s < 5; s++) updateCountdown(monday(9, 30, s));
      expect(statusText(statusStore)).toBe(
        "Az órarend beállítása hibás, ezért a napszak nem jeleníthető meg.",
      );
      expect(statusStore.progressBarWidth).toBe(0);
      expect(reportError).toHaveBeenCalledTimes(1);
      expect(heartbeats()).toHaveLength(5);
    },
  );

  it("recovers when the timetable is mended", () => {
    remote["classTimes"] = "not json";
    updateCountdown(monday(9, 30, 0));
    expect(statusStore.problem).not.toBe("");
    Object.assign(remote, defaults);
    updateCountdown(monday(9, 30, 1));
    expect(statusStore.problem).toBe("");
    expect(statusStore.periodIndex).toBe(2);
  });
});
