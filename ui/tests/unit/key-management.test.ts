import { afterEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";

const read = vi.hoisted(() => ({ result: new Promise<never>(() => {}) }));
vi.mock(import("../../src/lib/accesskeys"), async (original) => ({
  ...(await original()),
  readAccessKeys: vi.fn(() => read.result),
}));
vi.mock(import("../../src/lib/staffwrites"), async (original) => ({
  ...(await original()),
  saveAccessKeyDocument: vi.fn(() => Promise.resolve()),
}));

const { default: KeyManagement } =
  await import("../../src/components/management/views/KeyManagement.svelte");
const { default: WithWorkspace } =
  await import("./harness/WithWorkspace.svelte");
const { saveAccessKeyDocument: saveAccessKeys } =
  await import("../../src/lib/staffwrites");
const { readAccessKeys } = await import("../../src/lib/accesskeys");

const SESSION = {
  db: { kind: "staff db" },
  uid: "staff-1",
  admin: true,
  label: null,
  sessionId: "s",
};

let view: ReturnType<typeof mount> | null = null;
afterEach(() => {
  if (view) unmount(view);
  view = null;
  document.body.replaceChildren();
  vi.mocked(saveAccessKeys).mockClear();
});

function show(): void {
  view = mount(WithWorkspace, {
    target: document.body,
    props: {
      workspace: { session: SESSION } as never,
      component: KeyManagement,
      props: { isKeyMenuOpen: true },
    },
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

  it("adds and saves once the read has completed, through the staff app", async () => {
    read.result = Promise.resolve({
      tokens: ["a"],
      adminTokens: ["b"],
      labels: { b: "Igazgatóság" },
    }) as never;
    show();
    await new Promise((resolve) => setTimeout(resolve, 10));
    flushSync();
    addAndSave();
    expect(readAccessKeys).toHaveBeenCalledWith(SESSION.db);
    expect(saveAccessKeys).toHaveBeenCalledWith(SESSION, {
      tokens: ["a", "uj-kulcs"],
      adminTokens: ["b"],
      labels: { b: "Igazgatóság" },
    });
  });

  it("gives a new key its label, changes and removes a listed key's, and drops a removed key's", async () => {
    read.result = Promise.resolve({
      tokens: ["a", "c"],
      adminTokens: ["b"],
      labels: { a: "Porta", c: "Könyvtár", b: "Igazgatóság" },
    }) as never;
    show();
    await new Promise((resolve) => setTimeout(resolve, 10));
    flushSync();
    const select =
      document.querySelector<HTMLSelectElement>(".admin-pass-select")!;
    const choose = (value: string) => {
      select.value = value;
      select.dispatchEvent(new Event("change"));
      flushSync();
    };
    const label = () =>
      document.querySelector<HTMLInputElement>('input[name="label"]')!;
    const type = (field: HTMLInputElement, text: string, event: string) => {
      field.value = text;
      // As a browser's, the events bubble (the page delegates them).
      field.dispatchEvent(new Event(event, { bubbles: true }));
      flushSync();
    };
    choose("del_a");
    expect(label().value).toBe("Porta");
    type(label(), "  Titkárság\t1 ", "change");
    choose("del_c");
    expect(label().value).toBe("Könyvtár");
    type(label(), "   ", "change");
    choose("add");
    type(
      document.querySelector<HTMLInputElement>(".admin-pass-new")!,
      "uj-kulcs",
      "input",
    );
    type(label(), "Gondnok", "input");
    document.querySelector<HTMLButtonElement>(".admin-execute-button")!.click();
    flushSync();
    choose("del_c");
    document.querySelector<HTMLButtonElement>(".admin-execute-button")!.click();
    document.querySelector<HTMLButtonElement>('[aria-label="Mentés"]')!.click();
    flushSync();
    expect(saveAccessKeys).toHaveBeenCalledWith(SESSION, {
      tokens: ["a", "uj-kulcs"],
      adminTokens: ["b"],
      labels: { a: "Titkárság 1", b: "Igazgatóság", "uj-kulcs": "Gondnok" },
    });
  });
});
