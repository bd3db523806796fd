// A listener that Firestore ends (here: rules that refuse the display, as a
// faulty rules deployment would) is reported and started again, so the
// screen follows its content once the fault is mended.
import { afterAll, describe, expect, it, vi } from "vitest";
import { addDoc, collection, Timestamp } from "firebase/firestore";
import { startContentListeners } from "../../src/lib/contentlisteners";
import { changesStore } from "../../src/stores/changes.svelte";
import { contentSinks } from "../../src/stores/sinks";
import { reportError } from "../../src/utils/crashreport";
import {
  clearFirestore,
  FIRESTORE_HOST,
  newClient,
} from "../support/emulators";

vi.mock(import("../../src/utils/crashreport"), async (original) => ({
  ...(await original()),
  reportError: vi.fn(),
}));

const PROJECT = "demo-ervalda-recovery";

async function setRules(allow: boolean): Promise<void> {
  const content = `rules_version = '2';
service cloud.firestore {
  match /databases/{database}/documents {
    match /{document=**} { allow read, write: if ${allow}; }
  }
}`;
  const response = await fetch(
    `http://${FIRESTORE_HOST}/emulator/v1/projects/${PROJECT}:securityRules`,
    {
      method: "PUT",
      body: JSON.stringify({
        rules: { files: [{ name: "firestore.rules", content }] },
      }),
    },
  );
  if (!response.ok) throw new Error(`rules: ${response.status}`);
}

const display = newClient(PROJECT);
const staff = newClient(PROJECT);
let stop = () => {};

afterAll(async () => {
  stop();
  await setRules(true);
  await display.close();
  await staff.close();
});

describe("a listener that Firestore ends", () => {
  it("is reported and started again until it gets through", async () => {
    await clearFirestore(PROJECT);
    await setRules(false);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    stop = startContentListeners(display.db, contentSinks, {
      resubscribeDelayMs: 300,
    });
    await vi.waitFor(
      () =>
        expect(reportError).toHaveBeenCalledWith(
          expect.objectContaining({ code: "permission-denied" }),
          { listener: "changes" },
        ),
      { timeout: 10_000 },
    );
    await setRules(true);
    await addDoc(collection(staff.db, "changes"), {
      lesson: 4,
      subject: "Földrajz",
      from: "",
      to: "",
      room: "",
      description: "",
      timestamp: Timestamp.now(),
    });
    await vi.waitFor(
      () =>
        expect(changesStore.sortedChanges.map((i) => i.title)).toEqual([
          "4. óra - Földrajz",
        ]),
      { timeout: 10_000, interval: 50 },
    );
    error.mockRestore();
  });
});
