// Which part of the school day it is, recomputed once per period and counted
// down on every tick. The tick is also the display's heartbeat to the host.
import { appState } from "./appstate.svelte";
import { scanAndRemoveExpiredChanges } from "./changes.svelte";
import { parseTimetable, type Timetable } from "../lib/timetable";
import { reportError } from "../utils/crashreport";
import { remoteString } from "../utils/firebase";
import { heartbeat } from "../utils/heartbeat";

export type PeriodType =
  "offSchool" | "beforeSchool" | "class" | "lunch" | "break" | "afterSchool";

export interface Period {
  periodType: PeriodType;
  startTime: number | null;
  endTime: number | null;
  periodIndex: number | null;
  machinePeriodIndex: number;
}

export const statusStore = $state({
  periodType: "" as PeriodType | "",
  startTime: null as number | null,
  endTime: null as number | null,
  periodIndex: null as number | null,
  machinePeriodIndex: 0,
  timeLeftFormatted: "",
  progressBarWidth: 0,
  /** Why no period can be computed (a broken timetable); empty when fine. */
  problem: "",
});

export const periodCache: { until: number | null; data: Period | null } = {
  until: null,
  data: null,
};

const BEFORE_SCHOOL_START = 8 * 3600;

/** Today (the day of `now`) at a time of day, carrying over now's millisecond. */
function atTimeOfDay(now: number, secondOfDay: number): number {
  const at = new Date(now);
  at.setHours(
    Math.floor(secondOfDay / 3600),
    Math.floor(secondOfDay / 60) % 60,
    secondOfDay % 60,
  );
  return at.getTime();
}

function endOfDay(now: number): number {
  const at = new Date(now);
  at.setHours(23, 59, 59, 999);
  return at.getTime();
}

/** The period at `now`; entering before-school runs the expiry scan of the changes. */
export function determineCurrentPeriod(
  now: number,
  timetable: Timetable,
  onBeforeSchool: (now: number) => void = scanAndRemoveExpiredChanges,
): Period {
  const weekday = new Date(now).getDay();
  if (weekday === 0 || weekday === 6) {
    return {
      periodType: "offSchool",
      startTime: null,
      endTime: null,
      periodIndex: null,
      machinePeriodIndex: -1,
    };
  }
  const lessons = timetable.lessons.map((lesson) => ({
    start: atTimeOfDay(now, lesson.start),
    end: atTimeOfDay(now, lesson.end),
  }));
  const first = lessons[0]!;
  const last = lessons[lessons.length - 1]!;
  if (now < first.start) {
    onBeforeSchool(now);
    return {
      periodType: "beforeSchool",
      startTime: atTimeOfDay(now, BEFORE_SCHOOL_START),
      endTime: first.start,
      periodIndex: null,
      machinePeriodIndex: 0,
    };
  }
  if (now > last.end) {
    return {
      periodType: "afterSchool",
      startTime: last.end,
      endTime: null,
      periodIndex: null,
      machinePeriodIndex: 99,
    };
  }
  for (let i = 1; i <= lessons.length; i++) {
    const lesson = lessons[i - 1]!;
    if (lesson.start <= now && now <= lesson.end) {
      return {
        periodType: "class",
        startTime: lesson.start,
        endTime: lesson.end,
        periodIndex: i,
        machinePeriodIndex: i,
      };
    }
    const next = lessons[i];
    if (next && now > lesson.end && now < next.start) {
      const lunch = timetable.lunchBreaks.indexOf(i);
      return {
        periodType: lunch >= 0 ? "lunch" : "break",
        startTime: lesson.end,
        endTime: next.start,
        periodIndex: lunch >= 0 ? lunch + 1 : i,
        machinePeriodIndex: i + 0.5,
      };
    }
  }
  // A parsed timetable covers every moment from the first start to the last end.
  throw new Error(`No period found at ${new Date(now).toString()}`);
}

/** "2 óra 5 perc" from an hour on, else "9:05". */
export function formatTimeLeft(milliseconds: number): string {
  const left = Math.max(0, milliseconds);
  const hours = Math.trunc(left / 3_600_000) % 24;
  const minutes = Math.trunc(left / 60_000) % 60;
  const seconds = Math.trunc(left / 1000) % 60;
  if (hours > 0) return `${hours} óra ${minutes} perc`;
  return `${minutes}:${String(seconds).padStart(2, "0")}`;
}

export function progressBarWidth(period: Period, now: number): number {
  const { periodType, startTime, endTime } = period;
  if (periodType === "offSchool") return 0;
  if (periodType === "afterSchool") return 100;
  const width =
    ((now - (startTime ?? now)) / ((endTime ?? now) - (startTime ?? now))) *
    100;
  if (periodType === "beforeSchool")
    return width < 0 || width > 100 || Number.isNaN(width) ? 0 : width;
  return 100 - width;
}

function readTimetable(): ReturnType<typeof parseTimetable> {
  return parseTimetable(
    remoteString("classTimes"),
    remoteString("lunchBreaks"),
  );
}

let reportedProblem = "";

function showProblem(problem: string, error?: unknown): void {
  Object.assign(statusStore, {
    periodType: "",
    startTime: null,
    endTime: null,
    periodIndex: null,
    machinePeriodIndex: 0,
    timeLeftFormatted: "",
    progressBarWidth: 0,
    problem,
  });
  if (reportedProblem === problem) return;
  reportedProblem = problem;
  console.error("[STORE] The timetable cannot be used:", problem);
  reportError(error ?? new Error(`Timetable cannot be used: ${problem}`));
}

function currentPeriod(now: number): Period | string {
  if (periodCache.until !== null && now < periodCache.until && periodCache.data)
    return periodCache.data;
  const timetable = readTimetable();
  if (!timetable.ok) return timetable.reason;
  const period = determineCurrentPeriod(now, timetable.timetable);
  periodCache.until = period.endTime ?? endOfDay(now);
  periodCache.data = period;
  return period;
}

/** One tick: fills statusStore and sends one heartbeat, whatever happens. */
export function updateCountdown(now: number = Date.now()): void {
  try {
    if (appState.killSwitch !== "off") return;
    const period = currentPeriod(now);
    if (typeof period === "string") {
      showProblem(period);
      return;
    }
    Object.assign(statusStore, {
      ...period,
      timeLeftFormatted:
        period.endTime === null ? "" : formatTimeLeft(period.endTime - now),
      progressBarWidth: progressBarWidth(period, now),
      problem: "",
    });
  } catch (error) {
    showProblem(error instanceof Error ? error.message : String(error), error);
  } finally {
    heartbeat();
  }
}

/** Forgets the cached period and the reported problem (a new page load does the same). */
export function resetStatus(): void {
  periodCache.until = null;
  periodCache.data = null;
  reportedProblem = "";
}

export const TIMETABLE_PROBLEM_TEXT =
  "Az órarend beállítása hibás, ezért a napszak nem jeleníthető meg.";

/** The status bar's sentence for the current state of the store. */
export function statusText(status: typeof statusStore): string {
  if (status.problem) return TIMETABLE_PROBLEM_TEXT;
  const left = status.timeLeftFormatted;
  const index = status.periodIndex;
  switch (status.periodType) {
    case "offSchool":
      return "A mai napon nincs tanítás.";
    case "beforeSchool":
      return `A tanítás hamarosan elkezdődik, még: ${left}`;
    case "class":
      return `Jelenleg a(z) ${index}. tanítási óra van, még: ${left}`;
    case "lunch":
      return `A(z) ${index}. nagyszünet van, még: ${left}`;
    case "break":
      return `Hátralévő idő a(z) ${index}. szünetből: ${left}`;
    case "afterSchool":
      return "A tanítás már befejeződött. Jó pihenést!";
    default:
      return "";
  }
}
