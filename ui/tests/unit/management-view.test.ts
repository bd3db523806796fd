import { afterEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";

// A read that fails cannot be produced against the emulator while the
// settings listener keeps the document current; here it is a rejection.
vi.mock("../../src/lib/versioncheck", () => ({
  checkVersion: vi.fn(() => Promise.reject(new Error("unavailable"))),
}));
vi.mock("../../src/utils/firebase", () => ({
  fireDB: {},
  staffFirebase: () => ({ auth: {}, db: {} }),
}));
vi.mock("../../src/utils/crashreport", () => ({ reportError: vi.fn() }));

const { default: Management } = await import("../../src/Management.svelte");
const { reportError } = await import("../../src/utils/crashreport");

let view: ReturnType<typeof mount> | null = null;
afterEach(() => {
  if (view) unmount(view);
  view = null;
  document.body.replaceChildren();
});

describe("the management view", () => {
  it("logs and reports a failed version read and stays usable", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    view = mount(Management, { target: document.body });
    flushSync();
    await vi.waitFor(() =>
      expect(error).toHaveBeenCalledWith(
        "[VERSIONCHECK] Error during Version Allowance Check (FB):",
        expect.objectContaining({ message: "unavailable" }),
      ),
    );
    expect(reportError).toHaveBeenCalledTimes(1);
    expect(document.querySelector('input[name="access-key"]')).not.toBeNull();
    expect(document.querySelector(".version-error")).toBeNull();
    error.mockRestore();
  });
});
