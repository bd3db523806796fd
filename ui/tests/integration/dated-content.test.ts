// Dated changes and notices with a time window against the Firestore
// emulator and the rules: a screen's stores fed by the real listeners, staff
// writing through the panel's own write functions. The scan deletes what is
// over and the rules refuse a screen the rest, whatever its clock says.
import {
  afterAll,
  beforeAll,
  beforeEach,
  describe,
  expect,
  it,
  vi,
} from "vitest";
import {
  collection,
  deleteDoc,
  doc,
  getDoc,
  getDocs,
  setDoc,
  Timestamp,
  type Unsubscribe,
} from "firebase/firestore";
import { addDays, localDay } from "../../src/lib/calendar";
import { startContentListeners } from "../../src/lib/contentlisteners";
import type { StaffSession } from "../../src/lib/staffsession";
import { addChange, addInformation } from "../../src/lib/staffwrites";
import { ChangesStore } from "../../src/stores/changes.svelte";
import { InformationsStore } from "../../src/stores/informations.svelte";
import { LiveStore } from "../../src/stores/live.svelte";
import { OverlayAlertStore } from "../../src/stores/overlayalert.svelte";
import {
  adminClient,
  clearFirestore,
  deviceClient,
  staffClient,
  writeStaffSession,
  type Client,
  type StaffClient,
} from "../support/emulators";

vi.mock(import("../../src/utils/crashreport"), async (original) => ({
  ...(await original()),
  reportError: vi.fn(),
}));

const PROJECT = "demo-ervalda-dated";
const DAY_MS = 24 * 3_600_000;
const eventually = <T>(check: () => T | Promise<T>, timeout = 10_000) =>
  vi.waitFor(check, { timeout, interval: 50 });

let display: Client;
let staff: StaffClient;
let admin: Client;
let session: StaffSession;
// The screen's own stores, as the display's page has them.
const changes = new ChangesStore();
const informations = new InformationsStore();
let stopListeners: Unsubscribe;

beforeAll(async () => {
  await clearFirestore(PROJECT);
  display = await deviceClient(PROJECT, "da7ed000".repeat(8));
  staff = await staffClient(PROJECT);
  admin = adminClient(PROJECT);
  session = {
    db: staff.db,
    uid: staff.uid,
    admin: false,
    label: staff.label,
    sessionId: staff.session.id,
  };
  stopListeners = startContentListeners(display.db, {
    changes,
    informations,
    live: new LiveStore({ upkeep: false }),
    overlayAlert: new OverlayAlertStore({ upkeep: false }),
  });
});

afterAll(async () => {
  stopListeners?.();
  informations.reset();
  await display?.close();
  await staff?.close();
  await admin?.close();
});

beforeEach(async () => {
  await clearFirestore(PROJECT);
  await writeStaffSession(PROJECT, staff.session);
  await eventually(() =>
    expect([changes.changes.size, informations.allInformations.size]).toEqual([
      0, 0,
    ]),
  );
});

const exists = async (path: string) =>
  (await getDoc(doc(admin.db, path))).exists();
const ids = async (name: string) =>
  (await getDocs(collection(admin.db, name))).docs.map((d) => d.id).sort();
const shownTitles = () => changes.sortedChanges.map((item) => item.title);

/** A change as the panel writes it, for `day` (absent: today). */
async function staffChange(lesson: number, day?: string): Promise<string> {
  await addChange(session, {
    lesson,
    subject: `Óra ${lesson}`,
    from: "",
    to: "",
    room: "",
    note: "",
    day,
  });
  const stored = await getDocs(collection(admin.db, "changes"));
  return stored.docs.find((d) => d.get("lesson") === lesson)!.id;
}

describe("the changes' morning scan", () => {
  it("deletes the changes of earlier days and keeps today's and later days', which the display shows on their day", async () => {
    const today = localDay(Date.now());
    const todays = await staffChange(3);
    const tomorrows = await staffChange(4, addDays(today, 1));
    const nextWeeks = await staffChange(5, addDays(today, 7));
    // Written before this feature or by another program: the rules' owner.
    const old = (id: string, fields: object) =>
      setDoc(doc(admin.db, "changes", id), {
        lesson: 1,
        subject: id,
        from: "",
        to: "",
        room: "",
        description: "",
        ...fields,
      });
    await old("undated-yesterday", {
      timestamp: Timestamp.fromMillis(Date.now() - DAY_MS),
    });
    await old("dated-yesterday", {
      timestamp: Timestamp.fromMillis(Date.now() - 2 * DAY_MS),
      day: addDays(today, -1),
    });
    await old("no-day", {});
    await eventually(() => expect(changes.changes.size).toBe(6));
    expect(shownTitles()).toEqual(["1. óra - no-day", "3. óra - Óra 3"]);

    changes.scanAndRemoveExpired(Date.now());
    await eventually(async () =>
      expect(await ids("changes")).toEqual(
        [todays, tomorrows, nextWeeks].sort(),
      ),
    );
    expect(shownTitles()).toEqual(["3. óra - Óra 3"]);
    // Tomorrow's stays stored, for tomorrow.
    expect(changes.changesOn(addDays(today, 1), today).length).toBe(1);
  });

  it("leaves a day not yet over anywhere to a screen whose clock runs days ahead: the rules refuse it", async () => {
    const today = localDay(Date.now());
    const tomorrows = await staffChange(4, addDays(today, 1));
    const undated = await staffChange(2);
    await eventually(() => expect(changes.changes.size).toBe(2));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    // By that clock both are of an earlier day.
    changes.scanAndRemoveExpired(Date.now() + 2 * DAY_MS);
    await eventually(() =>
      expect(warn).toHaveBeenCalledWith(
        "[STORE] Removing an expired change failed:",
        tomorrows,
        expect.objectContaining({ code: "permission-denied" }),
      ),
    );
    // An undated change holds no day the rules could keep: it goes.
    await eventually(async () =>
      expect(await ids("changes")).toEqual([tomorrows]),
    );
    warn.mockRestore();
    await expect(
      deleteDoc(doc(display.db, "changes", tomorrows)),
    ).rejects.toMatchObject({ code: "permission-denied" });
    expect(await exists(`changes/${tomorrows}`)).toBe(true);
  });
});

describe("notices with a time window", () => {
  it("shows a notice from its start, and the display deletes it at its end", async () => {
    const start = Date.now() + 1500;
    await addInformation(session, {
      title: "Ablak",
      description: "",
      priority: 1,
      showFrom: start,
      showUntil: start + 2000,
    });
    await addInformation(session, {
      title: "Mindig",
      description: "",
      priority: 0,
    });
    const shown = () =>
      informations.sortedInformations.map((item) => item.title);
    await eventually(() => expect(informations.allInformations.size).toBe(2));
    expect(shown()).toEqual(["Mindig"]);
    expect(informations.upcomingInformations.map((i) => i.title)).toEqual([
      "Ablak",
    ]);
    await eventually(() => expect(shown()).toEqual(["Ablak", "Mindig"]));
    expect(Date.now()).toBeGreaterThanOrEqual(start);
    await eventually(() => expect(shown()).toEqual(["Mindig"]));
    expect(Date.now()).toBeGreaterThanOrEqual(start + 2000);
    await eventually(async () =>
      expect(
        (await getDocs(collection(admin.db, "informations"))).docs.map((d) =>
          d.get("title"),
        ),
      ).toEqual(["Mindig"]),
    );
  });

  it("refuses a screen the deletion of a notice before its end or without one", async () => {
    const write = (id: string, fields: object) =>
      setDoc(doc(admin.db, "informations", id), {
        title: id,
        description: "",
        priority: 0,
        timestamp: Timestamp.now(),
        ...fields,
      });
    await write("running", {
      showUntil: Timestamp.fromMillis(Date.now() + 3_600_000),
    });
    await write("upcoming", {
      showFrom: Timestamp.fromMillis(Date.now() + 3_600_000),
    });
    await write("forever", {});
    for (const id of ["running", "upcoming", "forever"]) {
      await expect(
        deleteDoc(doc(display.db, "informations", id)),
      ).rejects.toMatchObject({ code: "permission-denied" });
    }
    expect(await ids("informations")).toEqual([
      "forever",
      "running",
      "upcoming",
    ]);
  });
});
