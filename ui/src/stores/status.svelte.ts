// Which part of the school day it is, recomputed once per period and counted
// down on every tick. The tick is also the display's heartbeat to the host.
import { appState } from "./appstate.svelte";
import { localDay } from "../lib/calendar";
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

/** What the status bar draws: the period and its countdown at the last tick. */
export interface StatusView {
  readonly periodType: PeriodType | "";
  readonly startTime: number | null;
  readonly endTime: number | null;
  readonly periodIndex: number | null;
  readonly machinePeriodIndex: number;
  readonly timeLeftFormatted: string;
  readonly progressBarWidth: number;
  /** Why no period can be computed (a broken timetable); empty when fine. */
  readonly problem: string;
}

/** Runs when a tick enters the time before the first lesson (the changes' expiry scan). */
export type BeforeSchool = (now: number) => void;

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

/** The period at `now`; a period computed before school runs `onBeforeSchool`. */
export function determineCurrentPeriod(
  now: number,
  timetable: Timetable,
  onBeforeSchool: BeforeSchool,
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

/** How many lessons the timetable has; null when it cannot be used. */
export function timetableLessonCount(): number | null {
  const timetable = readTimetable();
  return timetable.ok ? timetable.timetable.lessons.length : null;
}

const NO_PERIOD: StatusView = {
  periodType: "",
  startTime: null,
  endTime: null,
  periodIndex: null,
  machinePeriodIndex: 0,
  timeLeftFormatted: "",
  progressBarWidth: 0,
  problem: "",
};

class StatusStore implements StatusView {
  #periodType = $state<PeriodType | "">(NO_PERIOD.periodType);
  #startTime = $state<number | null>(NO_PERIOD.startTime);
  #endTime = $state<number | null>(NO_PERIOD.endTime);
  #periodIndex = $state<number | null>(NO_PERIOD.periodIndex);
  #machinePeriodIndex = $state(NO_PERIOD.machinePeriodIndex);
  #timeLeftFormatted = $state(NO_PERIOD.timeLeftFormatted);
  #progressBarWidth = $state(NO_PERIOD.progressBarWidth);
  #problem = $state(NO_PERIOD.problem);
  #today = $state(localDay(Date.now()));
  /** The period of the last computation and until when it holds. */
  #cache: { until: number; period: Period } | null = null;
  #reportedProblem = "";

  get periodType(): PeriodType | "" {
    return this.#periodType;
  }
  get startTime(): number | null {
    return this.#startTime;
  }
  get endTime(): number | null {
    return this.#endTime;
  }
  get periodIndex(): number | null {
    return this.#periodIndex;
  }
  get machinePeriodIndex(): number {
    return this.#machinePeriodIndex;
  }
  get timeLeftFormatted(): string {
    return this.#timeLeftFormatted;
  }
  get progressBarWidth(): number {
    return this.#progressBarWidth;
  }
  get problem(): string {
    return this.#problem;
  }
  /**
   * The local day ("YYYY-MM-DD") of the last tick, or of the page's load
   * before the first: the day whose changes the display shows.
   */
  get today(): string {
    return this.#today;
  }
  /** Until when the cached period holds; null before the first computation. */
  get cachedUntil(): number | null {
    return this.#cache?.until ?? null;
  }

  /** One tick: fills the store and sends one heartbeat, whatever happens. */
  tick(now: number, onBeforeSchool: BeforeSchool): void {
    try {
      // Unchanged for a day: only the first tick after midnight tells anyone.
      this.#today = localDay(now);
      if (appState.killSwitch !== "off") return;
      const period = this.#currentPeriod(now, onBeforeSchool);
      if (typeof period === "string") {
        this.#showProblem(period);
        return;
      }
      this.#show({
        ...period,
        timeLeftFormatted:
          period.endTime === null ? "" : formatTimeLeft(period.endTime - now),
        progressBarWidth: progressBarWidth(period, now),
        problem: "",
      });
    } catch (error) {
      this.#showProblem(
        error instanceof Error ? error.message : String(error),
        error,
      );
    } finally {
      heartbeat();
    }
  }

  /** Forgets the cached period and the reported problem (a new page load does the same). */
  reset(): void {
    this.#cache = null;
    this.#reportedProblem = "";
  }

  #currentPeriod(now: number, onBeforeSchool: BeforeSchool): Period | string {
    if (this.#cache !== null && now < this.#cache.until)
      return this.#cache.period;
    const timetable = readTimetable();
    if (!timetable.ok) return timetable.reason;
    const period = determineCurrentPeriod(
      now,
      timetable.timetable,
      onBeforeSchool,
    );
    this.#cache = { until: period.endTime ?? endOfDay(now), period };
    return period;
  }

  #show(view: StatusView): void {
    this.#periodType = view.periodType;
    this.#startTime = view.startTime;
    this.#endTime = view.endTime;
    this.#periodIndex = view.periodIndex;
    this.#machinePeriodIndex = view.machinePeriodIndex;
    this.#timeLeftFormatted = view.timeLeftFormatted;
    this.#progressBarWidth = view.progressBarWidth;
    this.#problem = view.problem;
  }

  #showProblem(problem: string, error?: unknown): void {
    this.#show({ ...NO_PERIOD, problem });
    if (this.#reportedProblem === problem) return;
    this.#reportedProblem = problem;
    console.error("[STORE] The timetable cannot be used:", problem);
    reportError(error ?? new Error(`Timetable cannot be used: ${problem}`));
  }
}

export const statusStore = new StatusStore();

export const TIMETABLE_PROBLEM_TEXT =
  "Az órarend beállítása hibás, ezért a napszak nem jeleníthető meg.";

/** The status bar's sentence for the current state of the store. */
export function statusText(status: StatusView): string {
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
