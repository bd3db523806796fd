import { afterEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";

const read = vi.hoisted(() => ({ result: new Promise<never>(() => {}) }));
vi.mock(import("../../src/lib/accesskeys"), async (original) => ({
  ...(await original()),
  readAccessKeys: vi.fn(() => read.result),
  saveAccessKeys: vi.fn(() => Promise.resolve()),
}));
vi.mock("../../src/utils/firebase", () => ({ fireDB: {} }));

const { default: KeyManagement } =
  await import("../../src/components/management/views/KeyManagement.svelte");
const { saveAccessKeys } = await import("../../src/lib/accesskeys");

let view: ReturnType<typeof mount> | null = null;
afterEach(() => {
  if (view) unmount(view);
  view = null;
  document.body.replaceChildren();
  vi.mocked(saveAccessKeys).mockClear();
});

function show(): void {
  view = mount(KeyManagement, {
    target: document.body,
    props: { isKeyMenuOpen: true },
  });
  flushSync();
}

function addAndSave(): void {
  const select =
    document.querySelector<HTMLSelectElement>(".admin-pass-select")!;
  select.value = "add";
  select.dispatchEvent(new Event("change"));
  flushSync();
  const field = document.querySelector<HTMLInputElement>(".admin-pass-new")!;
  field.value = "uj-kulcs";
  field.dispatchEvent(new Event("input"));
  document.querySelector<HTMLButtonElement>(".admin-execute-button")!.click();
  document.querySelector<HTMLButtonElement>('[aria-label="Mentés"]')!.click();
  flushSync();
}

describe("key management before the keys are read", () => {
  it.each([
    ["pending", () => new Promise<never>(() => {})],
    ["failed", () => Promise.reject(new Error("permission-denied"))],
  ])("adds and saves nothing while the read is %s", async (_name, result) => {
    read.result = result();
    read.result.catch(() => {});
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    show();
    await new Promise((resolve) => setTimeout(resolve, 10));
    addAndSave();
    expect(
      [...document.querySelectorAll(".admin-pass-select option")].map(
        (o) => o.textContent,
      ),
    ).toEqual(["", "Új jelszó..."]);
    expect(saveAccessKeys).not.toHaveBeenCalled();
    error.mockRestore();
  });

  it("adds and saves once the read has completed", async () => {
    read.result = Promise.resolve({
      tokens: ["a"],
      adminTokens: ["b"],
    }) as never;
    show();
    await new Promise((resolve) => setTimeout(resolve, 10));
    flushSync();
    addAndSave();
    expect(saveAccessKeys).toHaveBeenCalledWith(
      {},
      { tokens: ["a", "uj-kulcs"], adminTokens: ["b"] },
    );
  });
});
