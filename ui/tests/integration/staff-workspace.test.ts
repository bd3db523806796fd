// The panel's workspace against the Firestore emulator with the committed
// rules: signed-in staff read content through their own session, and the
// panel learns that the session no longer counts (its key was removed, so the
// server's sweep deleted it, or it expired) instead of failing quietly.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { addDoc, collection, Timestamp } from "firebase/firestore";
import { StaffWorkspace } from "../../src/components/management/workspace.svelte";
import type { StaffSession } from "../../src/lib/staffsession";
import { sessionStillCounts } from "../../src/lib/staffsession";
import { setStatusBarSwitch } from "../../src/lib/staffwrites";
import {
  adminClient,
  clearFirestore,
  FIRESTORE_HOST,
  staffClient,
  type Client,
  type StaffClient,
} from "../support/emulators";

const PROJECT = "demo-ervalda-workspace";
const PROBE_MS = 200;
const eventually = <T>(check: () => T | Promise<T>, timeout = 10_000) =>
  vi.waitFor(check, { timeout, interval: 50 });
const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

let owner: Client;
const opened: { client: StaffClient; workspace: StaffWorkspace }[] = [];

function asSession(client: StaffClient): StaffSession {
  return {
    db: client.db,
    uid: client.uid,
    admin: false,
    label: client.label,
    sessionId: client.session.id,
  };
}

async function open(client: StaffClient) {
  const ended = vi.fn();
  const workspace = new StaffWorkspace(asSession(client), ended, {
    probeMs: PROBE_MS,
    documentUrl,
  });
  opened.push({ client, workspace });
  return { workspace, ended };
}

async function addChange(subject: string): Promise<void> {
  await addDoc(collection(owner.db, "changes"), {
    lesson: 2,
    subject,
    from: "Kovács Anna",
    to: "Szabó Péter",
    room: "204",
    description: "",
    timestamp: Timestamp.now(),
  });
}

const documentUrl = (path: string) =>
  `http://${FIRESTORE_HOST}/v1/projects/${PROJECT}/databases/(default)/documents/${path}`;

async function deleteSession(id: string): Promise<void> {
  const response = await fetch(
    `http://${FIRESTORE_HOST}/v1/projects/${PROJECT}/databases/(default)/documents/staffSessions/${id}`,
    { method: "DELETE", headers: { Authorization: "Bearer owner" } },
  );
  if (!response.ok) throw new Error(`delete: ${response.status}`);
}

const count = (workspace: StaffWorkspace) => workspace.changes.changes.size;

beforeAll(async () => {
  await clearFirestore(PROJECT);
  owner = adminClient(PROJECT);
});
afterAll(async () => {
  for (const { client, workspace } of opened) {
    workspace.stop();
    await client.close();
  }
  await owner.close();
});

describe("the panel's workspace", () => {
  it("follows content while the session lives, and says once when its key was removed", async () => {
    const client = await staffClient(PROJECT);
    const { workspace, ended } = await open(client);
    await addChange("Matematika");
    await eventually(() => expect(count(workspace)).toBe(1));
    // It writes while the session lives.
    await setStatusBarSwitch(asSession(client), false);
    await pause(PROBE_MS * 4);
    expect(ended).not.toHaveBeenCalled();
    expect(await sessionStillCounts(client.db, documentUrl)).toBe(true);

    // The server's sweep deletes the session of a removed key.
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await deleteSession(client.session.id);
    await eventually(() => expect(ended).toHaveBeenCalledTimes(1));
    expect(warn).toHaveBeenCalledWith(
      "[MANAGEMENT] The staff session no longer counts",
    );
    expect(await sessionStillCounts(client.db, documentUrl)).toBe(false);
    // Nor can it write any more, through the same client's open streams.
    await expect(
      setStatusBarSwitch(asSession(client), true),
    ).rejects.toMatchObject({ code: "permission-denied" });
    // It stopped: no more probes, no more listening.
    await addChange("Fizika");
    await pause(PROBE_MS * 4);
    expect(ended).toHaveBeenCalledTimes(1);
    expect(count(workspace)).toBe(1);
    warn.mockRestore();
  });

  it("says so when the session expires, without any sweep", async () => {
    const client = await staffClient(PROJECT, {
      session: { expiresAt: new Date(Date.now() + 6000) },
    });
    const { ended } = await open(client);
    expect(await sessionStillCounts(client.db, documentUrl)).toBe(true);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await eventually(() => expect(ended).toHaveBeenCalledTimes(1), 15_000);
    warn.mockRestore();
  });
});
