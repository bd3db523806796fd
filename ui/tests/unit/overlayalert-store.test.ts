// The overlay alert's store as its listener feeds it, with Firestore's
// deleteDoc recorded and the clock faked: an alert with an expiry behaves as
// it always has, and one that stays until staff end it is never hidden nor
// deleted by a screen, however far the clock moves.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DocumentSnapshot } from "firebase/firestore";

const deleted = vi.hoisted(() => [] as unknown[]);
vi.mock(import("firebase/firestore"), async (original) => ({
  ...(await original()),
  deleteDoc: (async (ref: unknown) => void deleted.push(ref)) as never,
}));
vi.mock("../../src/utils/crashreport", () => ({ reportError: vi.fn() }));

const { Timestamp } = await import("firebase/firestore");
const { OverlayAlertStore } =
  await import("../../src/stores/overlayalert.svelte");
const { UNTIL_ENDED_EXPIRY } = await import("../../src/lib/staffwrites");

const MINUTE = 60_000;
const DAY = 24 * 60 * MINUTE;
const NOW = Date.UTC(2025, 2, 14, 9, 30);
const REF = { path: "store/overlayalert" };
const FIELDS = {
  content: "Tűzriadó! Hagyja el az épületet! 🔥",
  backgroundColor: "#b00020",
  color: "#ffffff",
  icon: "flame",
};
const fromNow = (ms: number) => Timestamp.fromMillis(Date.now() + ms);

function snapshot(data: Record<string, unknown> | null): DocumentSnapshot {
  return {
    exists: () => data !== null,
    ref: REF,
    data: () => data ?? undefined,
  } as unknown as DocumentSnapshot;
}

/** Where a store stands: what it shows and what it has left to do. */
const state = (store: InstanceType<typeof OverlayAlertStore>) => ({
  content: store.content,
  untilEnded: store.untilEnded,
  expireOn: store.expireOn?.toMillis() ?? null,
  timerPending: store.timerPending,
});

let store: InstanceType<typeof OverlayAlertStore>;
beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  deleted.length = 0;
  store = new OverlayAlertStore();
});
afterEach(() => {
  store.stop();
  vi.useRealTimers();
});

describe("an alert with an expiry, as written before until-ended alerts", () => {
  it("is shown until its expiry, then hidden and deleted once", () => {
    const expireOn = fromNow(15 * MINUTE);
    store.snapshotHandler(snapshot({ ...FIELDS, expireOn }));
    expect(state(store)).toEqual({
      content: FIELDS.content,
      untilEnded: false,
      expireOn: expireOn.toMillis(),
      timerPending: true,
    });
    vi.advanceTimersByTime(15 * MINUTE - 1000);
    expect(store.enabled).toBe(true);
    expect(deleted).toEqual([]);
    vi.advanceTimersByTime(1000);
    expect(state(store)).toEqual({
      content: null,
      untilEnded: false,
      expireOn: null,
      timerPending: false,
    });
    expect(deleted).toEqual([REF]);
  });

  // The fields are made at the test's (fake) time.
  it.each([
    ["already expired", () => ({ expireOn: fromNow(-MINUTE) })],
    ["without an expiry", () => ({})],
    // Only the Boolean counts; the expiry stays in force otherwise.
    [
      "untilEnded as text",
      () => ({ untilEnded: "true", expireOn: fromNow(-1) }),
    ],
    ["untilEnded false", () => ({ untilEnded: false, expireOn: fromNow(-1) })],
    ["untilEnded 1", () => ({ untilEnded: 1, expireOn: fromNow(-1) })],
  ])("is never shown and deleted at once: %s", (_name, lasting) => {
    store.snapshotHandler(snapshot({ ...FIELDS, ...lasting() }));
    expect(store.enabled).toBe(false);
    expect(store.timerPending).toBe(false);
    expect(deleted).toEqual([REF]);
  });

  it("is kept by the panel's copy, which deletes nothing", () => {
    const panel = new OverlayAlertStore({ upkeep: false });
    panel.snapshotHandler(snapshot({ ...FIELDS, expireOn: fromNow(MINUTE) }));
    vi.advanceTimersByTime(MINUTE);
    panel.snapshotHandler(snapshot({ ...FIELDS, expireOn: fromNow(-1) }));
    expect(panel.enabled).toBe(false);
    expect(deleted).toEqual([]);
  });
});

describe("an alert until staff end it", () => {
  // However its expiry reads: as the panel writes it, past (written by
  // another program), missing or of the wrong type.
  it.each([
    ["as the panel writes it", () => ({ expireOn: UNTIL_ENDED_EXPIRY })],
    ["with a past expiry", () => ({ expireOn: fromNow(-DAY) })],
    ["without an expiry", () => ({})],
    ["with the expiry as a number", () => ({ expireOn: Date.now() - 1 })],
  ])(
    "is shown %s, without a timer, and never deleted days later",
    (_name, expiry) => {
      for (const upkeep of [true, false]) {
        const copy = new OverlayAlertStore({ upkeep });
        const data = { ...FIELDS, ...expiry(), untilEnded: true };
        copy.snapshotHandler(snapshot(data));
        const shown = {
          content: FIELDS.content,
          untilEnded: true,
          expireOn: null,
          timerPending: false,
        };
        expect(state(copy)).toEqual(shown);
        vi.advanceTimersByTime(3 * DAY);
        expect(state(copy)).toEqual(shown);
        // The clock jumps (a screen back from sleep), and the listener
        // delivers the document again.
        vi.setSystemTime(Date.now() + 400 * DAY);
        copy.snapshotHandler(snapshot(data));
        vi.advanceTimersByTime(DAY);
        expect(state(copy)).toEqual(shown);
        copy.stop();
      }
      expect(deleted).toEqual([]);
    },
  );

  it("is not hidden by the timer of the alert it replaced", () => {
    store.snapshotHandler(snapshot({ ...FIELDS, expireOn: fromNow(MINUTE) }));
    store.snapshotHandler(
      snapshot({
        ...FIELDS,
        content: "Tűzriadó!",
        expireOn: UNTIL_ENDED_EXPIRY,
        untilEnded: true,
      }),
    );
    vi.advanceTimersByTime(10 * MINUTE);
    expect(store.content).toBe("Tűzriadó!");
    expect(deleted).toEqual([]);
  });

  it("ends when staff delete it, and an expiring alert after it expires again", () => {
    store.snapshotHandler(
      snapshot({ ...FIELDS, expireOn: UNTIL_ENDED_EXPIRY, untilEnded: true }),
    );
    store.snapshotHandler(snapshot(null));
    expect(state(store)).toEqual({
      content: null,
      untilEnded: false,
      expireOn: null,
      timerPending: false,
    });

    store.snapshotHandler(
      snapshot({ ...FIELDS, expireOn: UNTIL_ENDED_EXPIRY, untilEnded: true }),
    );
    store.snapshotHandler(snapshot({ ...FIELDS, expireOn: fromNow(MINUTE) }));
    expect(store.untilEnded).toBe(false);
    expect(store.timerPending).toBe(true);
    vi.advanceTimersByTime(MINUTE);
    expect(store.enabled).toBe(false);
    expect(deleted).toEqual([REF]);
  });

  it("stays for good on a screen that predates untilEnded, which reads only the expiry", () => {
    // Such a screen reads the document as this store reads one without the field.
    const older = new OverlayAlertStore();
    older.snapshotHandler(
      snapshot({ ...FIELDS, expireOn: UNTIL_ENDED_EXPIRY }),
    );
    vi.advanceTimersByTime(60 * DAY);
    vi.setSystemTime(Date.UTC(2999, 0, 1));
    vi.advanceTimersByTime(30 * DAY);
    expect(older.content).toBe(FIELDS.content);
    expect(older.timerPending).toBe(true);
    expect(deleted).toEqual([]);
    older.stop();
  });
});
