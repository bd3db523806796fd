// What the page takes for the host's bridge, the export through it, the
// panel's idle setting and the browser's blocking dialogs.
import { afterEach, describe, expect, it, vi } from "vitest";
import { host, saveExport } from "../../src/utils/host";
import { exportChangesCsv } from "../../src/lib/csvexport";
import { refuseBlockingDialogs } from "../../src/utils/nativedialogs";
import {
  DEFAULT_PANEL_IDLE_SECONDS,
  readSettings,
} from "../../src/utils/settings";
import type { DisplayItem } from "../../src/lib/types";
import { installFakeHost, type FakeHost } from "../support/fakehost";

const scope = globalThis as { __HOST__?: unknown };

describe("the host bridge", () => {
  afterEach(() => {
    delete scope.__HOST__;
    document.body.replaceChildren();
  });

  const element = (): HTMLElement => {
    // What named access gives for <div id="__HOST__">.
    const div = document.createElement("div");
    div.id = "__HOST__";
    document.body.append(div);
    return div;
  };
  const withInvoke = (): HTMLElement => {
    const form = document.createElement("form");
    form.id = "__HOST__";
    const field = document.createElement("input");
    field.name = "invoke";
    form.append(field);
    return form;
  };

  const cases: [string, boolean, () => unknown][] = [
    ["nothing", false, () => undefined],
    ["null", false, () => null],
    ["a string", false, () => "host"],
    ["a function", false, () => Object.assign(() => 1, { invoke: () => 1 })],
    ["an object without invoke", false, () => ({ listen: () => 1 })],
    ["an object whose invoke is no function", false, () => ({ invoke: "x" })],
    ["an element with that id", false, element],
    ["a form with a field named invoke", false, withInvoke],
    [
      "an element given an invoke function",
      false,
      () => Object.assign(element(), { invoke: async () => 1 }),
    ],
    [
      "a collection of elements",
      false,
      () => document.getElementsByTagName("div"),
    ],
    [
      "an object with an invoke function",
      true,
      () => ({ invoke: async () => 1 }),
    ],
  ];
  it.each(cases)("%s is the bridge: %s", async (_name, isBridge, value) => {
    scope.__HOST__ = value();
    expect(host.present()).toBe(isBridge);
    const invoked = host.invoke("get_hwid");
    if (isBridge) await expect(invoked).resolves.toBe(1);
    else
      await expect(invoked).rejects.toThrow("The host bridge is not available");
  });
});

describe("the CSV export through the host", () => {
  let fakeHost: FakeHost | undefined;
  afterEach(() => {
    fakeHost?.remove();
    fakeHost = undefined;
    vi.useRealTimers();
  });

  const change: DisplayItem = {
    title: "",
    priority: 1,
    attributes: {
      docid: "x",
      timestamp: 0,
      lesson: 3,
      subject: "Fizika 🔬",
      from: "Tóth Eszter",
      description: "<b>Teremcsere</b>",
    },
  };

  it("sends the file name and the whole text, and resolves to the host's path", async () => {
    vi.useFakeTimers({ now: new Date(2026, 11, 14, 9, 5, 7) });
    const saved =
      "/home/tanar/Letöltések/maivaltozasok_export_2026-12-14T09-05-07 (1).csv";
    fakeHost = installFakeHost({ save_export: () => saved });
    await expect(exportChangesCsv([change], "2026-12-14")).resolves.toBe(saved);
    expect(fakeHost.calls.filter((c) => c.name === "save_export")).toEqual([
      {
        name: "save_export",
        args: {
          name: "maivaltozasok_export_2026-12-14T09-05-07.csv",
          content:
            "\uFEFFÓra száma;Tantárgy;Helyettesített tanár;Helyettesítő tanár;Teremszám;Leírás\n3;Fizika 🔬;Tóth Eszter;;;<b>Teremcsere</b>",
        },
      },
    ]);
  });

  it.each([
    [
      "an old host without the command",
      undefined,
      'command "save_export" not found',
    ],
    [
      "a refusal",
      () => {
        throw new Error("the download folder is not writable");
      },
      "the download folder is not writable",
    ],
    ["an empty answer", () => "", "the host answered without a file path"],
    [
      "an answer that is no path",
      () => ({ path: "/x" }),
      "the host answered without a file path",
    ],
  ])("rejects with the reason on %s", async (_name, answer, message) => {
    fakeHost = installFakeHost(answer ? { save_export: answer } : {});
    await expect(saveExport("a.csv", "x")).rejects.toThrow(message);
  });
});

describe("the panel's idle time setting", () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    [undefined, DEFAULT_PANEL_IDLE_SECONDS, false],
    ["", DEFAULT_PANEL_IDLE_SECONDS, false],
    ["45", 45, false],
    [" 60 ", 60, false],
    ["1", 1, false],
    ["86400", 86_400, false],
    ["0", DEFAULT_PANEL_IDLE_SECONDS, true],
    ["86401", DEFAULT_PANEL_IDLE_SECONDS, true],
    ["-5", DEFAULT_PANEL_IDLE_SECONDS, true],
    ["1.5", DEFAULT_PANEL_IDLE_SECONDS, true],
    ["1e3", DEFAULT_PANEL_IDLE_SECONDS, true],
    ["0x10", DEFAULT_PANEL_IDLE_SECONDS, true],
    ["öt perc", DEFAULT_PANEL_IDLE_SECONDS, true],
    ["9".repeat(400), DEFAULT_PANEL_IDLE_SECONDS, true],
  ])("%j gives %d seconds (logged: %s)", (value, seconds, logged) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const read = readSettings({ VITE_PANEL_IDLE_SECONDS: value }, false);
    expect(read.panelIdleSeconds).toBe(seconds);
    const complaints = error.mock.calls
      .map(([line]) => String(line))
      .filter((line) => line.includes("VITE_PANEL_IDLE_SECONDS"));
    expect(complaints).toHaveLength(logged ? 1 : 0);
    if (logged) {
      expect(complaints[0]).toMatch(
        /^\[INIT\] Setting VITE_PANEL_IDLE_SECONDS is not a whole number of seconds from 1 to 86400 \(".{0,40}"\); the panel closes after 300 s without input\.$/,
      );
    }
  });
});

describe("the settings each page needs", () => {
  it.each<[string, boolean, boolean, string[]]>([
    [
      "a wall screen",
      true,
      false,
      [
        "VITE_CAPTIVE_PORTAL_URL",
        "VITE_DEVELOPER_EMAIL",
        "VITE_FIREBASE_PROD_CONFIG",
        "VITE_LOCAL_STORAGE_PASSPHRASE",
        "VITE_MANAGEMENT_BASE_URL",
        "VITE_MANAGEMENT_KEY",
        "VITE_SENTRY_DSN",
      ],
    ],
    [
      "the display in a browser",
      false,
      false,
      [
        "VITE_CAPTIVE_PORTAL_URL",
        "VITE_DEVELOPER_EMAIL",
        "VITE_FIREBASE_DEV_CONFIG",
        "VITE_LOCAL_STORAGE_PASSPHRASE",
      ],
    ],
    // Its build leaves the device's settings out: asking for them would be noise.
    [
      "the panel alone",
      false,
      true,
      [
        "VITE_DEVELOPER_EMAIL",
        "VITE_FIREBASE_PROD_CONFIG",
        "VITE_MANAGEMENT_BASE_URL",
      ],
    ],
  ])("%s with no settings names exactly its own", (_, host, panel, names) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    readSettings({}, host, panel);
    const missing = error.mock.calls
      .map(([line]) => /Setting (VITE_\w+) is missing/.exec(String(line))?.[1])
      .filter((name) => name !== undefined)
      .sort();
    expect(missing).toEqual(names);
  });
});

describe("the browser's blocking dialogs", () => {
  it("are answered at once and logged, and stay replaced", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    // A window of its own: the test environment's window must stay removable.
    const browser = {
      alert: vi.fn(),
      confirm: vi.fn(() => true),
      prompt: vi.fn(() => "x"),
      print: vi.fn(),
    };
    const natives = Object.values(browser);
    const page = browser as unknown as Window;
    refuseBlockingDialogs(page);
    expect(page.alert("a")).toBeUndefined();
    expect(page.confirm("b")).toBe(false);
    expect(page.prompt("c")).toBeNull();
    expect(page.print()).toBeUndefined();
    for (const native of natives) expect(native).not.toHaveBeenCalled();
    expect(error.mock.calls.map((call) => call.join(" "))).toEqual([
      "[INIT] A blocking alert() dialog was refused: a",
      "[INIT] A blocking confirm() dialog was refused: b",
      "[INIT] A blocking prompt() dialog was refused: c",
      "[INIT] A blocking print() dialog was refused: ",
    ]);
    const replaced = page.alert;
    expect(() => {
      page.alert = () => undefined;
    }).toThrow(TypeError);
    expect(() => delete (browser as { alert?: unknown }).alert).toThrow(
      TypeError,
    );
    expect(page.alert).toBe(replaced);
    error.mockRestore();
  });
});
