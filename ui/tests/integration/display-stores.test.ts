// The display's stores fed by the real listeners against the Firestore
// emulator (the display signed in as a screen), with writes from a second
// client signed in as staff, stamped as their writes must be.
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
  addDoc,
  collection,
  deleteDoc,
  doc,
  getDoc,
  getDocs,
  setDoc,
  Timestamp,
  updateDoc,
  type Unsubscribe,
} from "firebase/firestore";
import { startContentListeners } from "../../src/lib/contentlisteners";
import type { StaffSession } from "../../src/lib/staffsession";
import {
  endAlert,
  sendAlert,
  setStatusBarSwitch,
  UNTIL_ENDED,
} from "../../src/lib/staffwrites";
import { ExpiryTimer } from "../../src/lib/expirytimer";
import { changesStore } from "../../src/stores/changes.svelte";
import { informationsStore } from "../../src/stores/informations.svelte";
import { LIVE_GRID_ROWS, liveStore } from "../../src/stores/live.svelte";
import { overlayAlertStore } from "../../src/stores/overlayalert.svelte";
import { contentSinks } from "../../src/stores/sinks";
import { reportError } from "../../src/utils/crashreport";
import {
  adminClient,
  clearFirestore,
  deviceClient,
  editStamp,
  staffClient,
  writeStaffSession,
  type Client,
  type StaffClient,
} from "../support/emulators";
import { watch } from "../support/watch.svelte";

vi.mock(import("../../src/utils/crashreport"), async (original) => ({
  ...(await original()),
  reportError: vi.fn(),
}));

const PROJECT = "demo-ervalda-display";
const eventually = <T>(check: () => T | Promise<T>, timeout = 10_000) =>
  vi.waitFor(check, { timeout, interval: 50 });
const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Like a page, the display keeps one client and its listeners for the whole
// run; between tests the emulator is emptied and the listeners follow.
let display: Client;
let staff: StaffClient;
// Writes documents that the rules refuse (broken ones, edits of changes) and
// reads single documents that only the listeners may see.
let admin: Client;
let stopListeners: Unsubscribe;

function storesEmpty(): void {
  expect(changesStore.changes.size).toBe(0);
  expect(changesStore.hideStatusBar).toBe(false);
  expect(informationsStore.informations.size).toBe(0);
  expect(liveStore.enabled).toBe(false);
  expect(overlayAlertStore.enabled).toBe(false);
}

beforeAll(async () => {
  await clearFirestore(PROJECT);
  display = await deviceClient(PROJECT, "d15b1a70".repeat(8));
  staff = await staffClient(PROJECT);
  admin = adminClient(PROJECT);
  stopListeners = startContentListeners(display.db, contentSinks);
  // The first listener round trip sets up the connection: wait for it.
  await setDoc(doc(admin.db, "informations", "probe"), { title: "x" });
  await eventually(() => expect(informationsStore.informations.size).toBe(1));
});

afterAll(async () => {
  stopListeners?.();
  await display?.close();
  await staff?.close();
  await admin?.close();
});

beforeEach(async () => {
  await clearFirestore(PROJECT);
  await writeStaffSession(PROJECT, staff.session);
  await eventually(storesEmpty);
  vi.mocked(reportError).mockClear();
});

const today = (h: number, m: number) => {
  const at = new Date();
  at.setHours(h, m, 0, 0);
  return Timestamp.fromDate(at);
};
const yesterday = (h: number, m: number) => {
  const at = new Date();
  at.setDate(at.getDate() - 1);
  at.setHours(h, m, 0, 0);
  return Timestamp.fromDate(at);
};
const fromNow = (ms: number) => Timestamp.fromMillis(Date.now() + ms);
/** `fields` as staff write them: with their uid and the server's time. */
const stamped = (fields: Record<string, unknown>) => ({
  ...fields,
  ...editStamp(staff.uid),
});

function addChange(
  fields: Record<string, unknown>,
  writer: Client = staff,
): Promise<string> {
  return addDoc(collection(writer.db, "changes"), {
    subject: "Matematika",
    from: "",
    to: "",
    room: "",
    description: "",
    timestamp: today(7, 30),
    ...(writer === staff ? editStamp(staff.uid) : {}),
    ...fields,
  }).then((ref) => ref.id);
}

const titles = () => changesStore.sortedChanges.map((item) => item.title);
const exists = async (path: string) =>
  (await getDoc(doc(admin.db, path))).exists();

describe("changes", () => {
  it("orders by lesson with lesson 0 first, keeps arrival order and an edited item's place", async () => {
    const first = await addChange({ lesson: 5, subject: "Kémia" });
    await eventually(() => expect(titles()).toHaveLength(1));
    await addChange({ lesson: 5, subject: "Biológia" });
    await eventually(() => expect(titles()).toHaveLength(2));
    await addChange({ lesson: 0, subject: "Osztályfőnöki" });
    await addChange({ lesson: 2, subject: "Ének" });
    await eventually(() =>
      expect(titles()).toEqual([
        "0. óra - Osztályfőnöki",
        "2. óra - Ének",
        "5. óra - Kémia",
        "5. óra - Biológia",
      ]),
    );
    await updateDoc(doc(admin.db, "changes", first), { to: "Fekete Ádám" });
    await eventually(() =>
      expect(changesStore.sortedChanges[2]?.content).toBe(
        "<b>Helyettesíti</b> Fekete Ádám",
      ),
    );
    expect(titles()[3]).toBe("5. óra - Biológia");
    await deleteDoc(doc(staff.db, "changes", first));
    await eventually(() => expect(titles()).toHaveLength(3));
  });

  it("skips broken documents without stopping the listener, and leaves them in Firestore", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    // The rules refuse both to every user; older or outside writes remain.
    const incomplete = await addChange({ lesson: 3, subject: "" }, admin);
    const wrongType = await addChange({ lesson: { number: 3 } }, admin);
    await addChange({ lesson: 4, subject: "Földrajz" });
    await eventually(() => expect(titles()).toEqual(["4. óra - Földrajz"]));
    expect(warn).toHaveBeenCalledWith(
      "[STORE] A change was incorrectly registered and did not appear. Please check the management interface and delete this item.",
    );
    expect(reportError).toHaveBeenCalledWith(
      expect.objectContaining({ message: expect.stringContaining('"lesson"') }),
      { document: `changes/${wrongType}` },
    );
    expect(await exists(`changes/${incomplete}`)).toBe(true);

    // A stored item that turns broken keeps its last good form.
    const good = await addChange({ lesson: 6, subject: "Rajz" });
    await eventually(() => expect(titles()).toHaveLength(2));
    await updateDoc(doc(admin.db, "changes", good), { subject: "" });
    await pause(500);
    expect(titles()).toEqual(["4. óra - Földrajz", "6. óra - Rajz"]);
    warn.mockRestore();
  });

  it("deletes the entries of earlier days at the scan and keeps this morning's", async () => {
    const evening = await addChange({ lesson: 2, timestamp: yesterday(19, 0) });
    const morning = await addChange({ lesson: 3, timestamp: today(6, 30) });
    // Stored both; only today's is shown.
    await eventually(() => expect(changesStore.changes.size).toBe(2));
    expect(titles()).toEqual(["3. óra - Matematika"]);
    const log = vi.spyOn(console, "log").mockImplementation(() => undefined);
    changesStore.scanAndRemoveExpired(today(7, 0).toMillis());
    await eventually(() => expect(titles()).toEqual(["3. óra - Matematika"]));
    expect(log).toHaveBeenCalledWith(
      "[STORE] Removing expired change:",
      evening,
    );
    await eventually(async () =>
      expect(await exists(`changes/${evening}`)).toBe(false),
    );
    expect(await exists(`changes/${morning}`)).toBe(true);
    log.mockRestore();
  });

  it("runs a scan asked for before the listener's first listing on that listing", async () => {
    stopListeners();
    changesStore.reset();
    const evening = await addChange({ lesson: 2, timestamp: yesterday(20, 0) });
    await addChange({ lesson: 3, timestamp: today(6, 45) });
    const log = vi.spyOn(console, "log").mockImplementation(() => undefined);
    changesStore.scanAndRemoveExpired(today(7, 0).toMillis());
    stopListeners = startContentListeners(display.db, contentSinks);
    await eventually(() => expect(titles()).toEqual(["3. óra - Matematika"]));
    // The view drops the item at once; the delete reaches Firestore after.
    await eventually(async () =>
      expect(await exists(`changes/${evening}`)).toBe(false),
    );
    expect(log).toHaveBeenCalledWith(
      "[STORE] Removing expired change:",
      evening,
    );
    log.mockRestore();
  });

  it("follows the irregular-timetable switch a staff session writes, with its audit entry; a screen cannot write it", async () => {
    const switchPath = "changes/disableActivityBar";
    const session: StaffSession = {
      db: staff.db,
      uid: staff.uid,
      admin: false,
      label: staff.label,
      sessionId: staff.session.id,
    };
    await setStatusBarSwitch(session, true);
    await eventually(() => expect(changesStore.hideStatusBar).toBe(true));
    // The switch document is never a change.
    expect(changesStore.changes.size).toBe(0);
    const audit = await getDocs(collection(admin.db, "audit"));
    expect(audit.docs.map((entry) => entry.data())).toContainEqual(
      expect.objectContaining({
        by: staff.uid,
        action: "create",
        path: switchPath,
      }),
    );

    // The display's own client is a screen's, which may not write content.
    await expect(
      setStatusBarSwitch({ ...session, db: display.db }, false),
    ).rejects.toMatchObject({ code: "permission-denied" });
    expect(await exists(switchPath)).toBe(true);
    expect(changesStore.hideStatusBar).toBe(true);

    await setStatusBarSwitch(session, false);
    await eventually(() => expect(changesStore.hideStatusBar).toBe(false));

    // A malformed switch hides nothing.
    await setDoc(doc(admin.db, switchPath), { active: "yes" });
    await pause(300);
    expect(changesStore.hideStatusBar).toBe(false);
  });
});

describe("informations", () => {
  it("orders by priority and age, keeps an edited notice in place and counts empty ones", async () => {
    const add = (title: string, priority: number, minutes: number) =>
      addDoc(
        collection(staff.db, "informations"),
        stamped({
          title,
          description: "",
          priority,
          timestamp: today(7, minutes),
        }),
      ).then((ref) => ref.id);
    const older = await add("régi", 1, 0);
    await add("alap", 0, 5);
    await add("sürgős", 2, 1);
    await add("új", 1, 10);
    await add("", 0, 20);
    const order = () =>
      informationsStore.sortedInformations.map((i) => i.title);
    await eventually(() =>
      expect(order()).toEqual(["sürgős", "új", "régi", "", "alap"]),
    );
    await updateDoc(
      doc(staff.db, "informations", older),
      stamped({ description: "<b>frissítve</b>" }),
    );
    await eventually(() =>
      expect(informationsStore.sortedInformations[2]?.content).toBe(
        "<b>frissítve</b>",
      ),
    );
    expect(order()).toEqual(["sürgős", "új", "régi", "", "alap"]);
    expect(informationsStore.informations.size).toBe(5);
  });
});

describe("live broadcast", () => {
  const live = () => doc(staff.db, "store", "live");

  it("shows a broadcast until its expiry, then resets and deletes it", async () => {
    await setDoc(
      live(),
      stamped({ content: "Tűzriadó-gyakorlat", expireOn: fromNow(2500) }),
    );
    await eventually(() => expect(liveStore.enabled).toBe(true));
    expect(liveStore.content).toBe("Tűzriadó-gyakorlat");
    expect(liveStore.widgetGridTemplateRows).toBe(LIVE_GRID_ROWS);
    await eventually(() => expect(liveStore.enabled).toBe(false), 8000);
    expect(liveStore.widgetGridTemplateRows).toBe("");
    await eventually(async () =>
      expect(await exists("store/live")).toBe(false),
    );
  });

  it("deletes a broadcast that has already expired without showing it", async () => {
    // A broadcast is shown exactly when its expiry timer starts.
    const shown = vi.spyOn(ExpiryTimer.prototype, "start");
    await setDoc(
      live(),
      stamped({ content: "késő", expireOn: fromNow(-1000) }),
    );
    await eventually(async () =>
      expect(await exists("store/live")).toBe(false),
    );
    await pause(300);
    expect(shown).not.toHaveBeenCalled();
    expect(liveStore.enabled).toBe(false);
    shown.mockRestore();
  });

  it("marks a broadcast without expiry hidden and does not show it", async () => {
    await setDoc(doc(admin.db, "store", "live"), {
      content: "lejárat nélkül",
    });
    await eventually(async () =>
      expect((await getDoc(live())).data()?.["hidden"]).toBe(true),
    );
    expect(liveStore.enabled).toBe(false);
    // A hidden broadcast with an expiry stays hidden.
    await setDoc(doc(admin.db, "store", "live"), {
      content: "rejtett",
      expireOn: fromNow(60_000),
      hidden: true,
    });
    await pause(400);
    expect(liveStore.enabled).toBe(false);
  });

  it("ends at once when staff delete it, and a rewrite restarts its timer", async () => {
    await setDoc(live(), stamped({ content: "első", expireOn: fromNow(1500) }));
    await eventually(() => expect(liveStore.content).toBe("első"));
    await setDoc(
      live(),
      stamped({ content: "második", expireOn: fromNow(60_000) }),
    );
    await eventually(() => expect(liveStore.content).toBe("második"));
    await pause(2000);
    expect(liveStore.enabled).toBe(true);
    await deleteDoc(live());
    await eventually(() => expect(liveStore.enabled).toBe(false));
    expect(liveStore.timerPending).toBe(false);
  });

  it("reports a broadcast of the wrong shape and goes on with the next", async () => {
    await setDoc(doc(admin.db, "store", "live"), {
      content: 42,
      expireOn: fromNow(60_000),
    });
    await eventually(() =>
      expect(reportError).toHaveBeenCalledWith(expect.any(Error), {
        document: "store/live",
      }),
    );
    expect(liveStore.enabled).toBe(false);
    await setDoc(
      live(),
      stamped({ content: "rendben", expireOn: fromNow(60_000) }),
    );
    await eventually(() => expect(liveStore.content).toBe("rendben"));
  });
});

describe("overlay alert", () => {
  const alert = (writer: Client = staff) =>
    doc(writer.db, "store", "overlayalert");
  const fields = {
    content: "Tűzriadó! Hagyja el az épületet!",
    backgroundColor: "#242424",
    color: "#FF9F0A",
    icon: "flame",
  };

  it("shows an alert until its expiry, then resets and deletes it", async () => {
    await setDoc(alert(), stamped({ ...fields, expireOn: fromNow(2500) }));
    await eventually(() => expect(overlayAlertStore.enabled).toBe(true));
    expect({
      content: overlayAlertStore.content,
      backgroundColor: overlayAlertStore.backgroundColor,
      color: overlayAlertStore.color,
      icon: overlayAlertStore.icon,
    }).toEqual(fields);
    await eventually(() => expect(overlayAlertStore.enabled).toBe(false), 8000);
    expect(overlayAlertStore.content).toBeNull();
    await eventually(async () =>
      expect(await exists("store/overlayalert")).toBe(false),
    );
  });

  it("keeps an until-ended alert, which no screen deletes even past its expiry, until staff end it with its audit entry", async () => {
    const session: StaffSession = {
      db: staff.db,
      uid: staff.uid,
      admin: false,
      label: staff.label,
      sessionId: staff.session.id,
    };
    await sendAlert(session, fields, UNTIL_ENDED);
    await eventually(() => expect(overlayAlertStore.enabled).toBe(true));
    expect({
      content: overlayAlertStore.content,
      untilEnded: overlayAlertStore.untilEnded,
      expireOn: overlayAlertStore.expireOn,
      timerPending: overlayAlertStore.timerPending,
    }).toEqual({
      content: fields.content,
      untilEnded: true,
      expireOn: null,
      timerPending: false,
    });
    await expect(deleteDoc(alert(display))).rejects.toMatchObject({
      code: "permission-denied",
    });

    // Its expiry past (another program's write): still no screen's to end.
    await updateDoc(alert(admin), { expireOn: fromNow(-60_000) });
    await eventually(async () =>
      expect(
        (
          (await getDoc(alert(display))).get("expireOn") as Timestamp
        ).toMillis(),
      ).toBeLessThan(Date.now()),
    );
    await pause(500);
    expect(overlayAlertStore.enabled).toBe(true);
    expect(overlayAlertStore.timerPending).toBe(false);
    await expect(deleteDoc(alert(display))).rejects.toMatchObject({
      code: "permission-denied",
    });
    expect(await exists("store/overlayalert")).toBe(true);

    await endAlert(session);
    await eventually(() => expect(overlayAlertStore.enabled).toBe(false));
    expect(await exists("store/overlayalert")).toBe(false);
    const audit = await getDocs(collection(admin.db, "audit"));
    expect(
      audit.docs
        .map((entry) => entry.data())
        .map(({ by, action, path, summary }) => ({
          by,
          action,
          path,
          summary,
        })),
    ).toEqual(
      expect.arrayContaining([
        {
          by: staff.uid,
          action: "create",
          path: "store/overlayalert",
          summary: `Figyelmeztetés (visszavonásig): ${fields.content}`,
        },
        {
          by: staff.uid,
          action: "delete",
          path: "store/overlayalert",
          summary: "Figyelmeztetés befejezve",
        },
      ]),
    );
  });

  it.each([
    ["without expiry", {}, () => admin],
    ["already expired", { expireOn: fromNow(-5000) }, () => staff],
  ])(
    "deletes an alert %s and never shows it",
    async (_name, expiry, writer) => {
      await setDoc(alert(writer()), stamped({ ...fields, ...expiry }));
      await eventually(async () =>
        expect(await exists("store/overlayalert")).toBe(false),
      );
      expect(overlayAlertStore.enabled).toBe(false);
    },
  );
});
