// A stand-in for the desktop host's bridge (docs/host-bridge.md), for tests
// that run without the native host.

export interface HostCall {
  name: string;
  args?: unknown;
}

export interface FakeHost {
  calls: HostCall[];
  emit(event: string, payload: unknown): void;
  remove(): void;
}

type CommandAnswer = (args: Record<string, unknown> | undefined) => unknown;

export function installFakeHost(
  commands: Record<string, CommandAnswer> = {},
): FakeHost {
  const calls: HostCall[] = [];
  const listeners = new Map<
    string,
    ((e: { event: string; payload: unknown }) => void)[]
  >();
  let fullscreen = false;
  const answers: Record<string, CommandAnswer> = {
    get_hwid: () => "a".repeat(64),
    heartbeat: () => true,
    get_is_dev: () => false,
    get_protocol_version: () => 2,
    set_heartbeat_check_active: () => null,
    get_zip_update: () => true,
    ...commands,
  };
  const record = (name: string, args?: unknown) =>
    calls.push(args === undefined ? { name } : { name, args });
  const bridge = {
    async invoke(command: string, args?: Record<string, unknown>) {
      record(command, args);
      const answer = answers[command];
      if (!answer) throw new Error(`command "${command}" not found`);
      return answer(args);
    },
    async listen(
      event: string,
      handler: (e: { event: string; payload: unknown }) => void,
    ) {
      record(`listen:${event}`);
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return () => undefined;
    },
    window: {
      async setFullscreen(on: boolean) {
        record("window.setFullscreen", on);
        fullscreen = on;
      },
      async setCursorVisible(on: boolean) {
        record("window.setCursorVisible", on);
      },
      async setFocus() {
        record("window.setFocus");
      },
      async isFullscreen() {
        record("window.isFullscreen");
        return fullscreen;
      },
    },
    webview: {
      async clearAllBrowsingData() {
        record("webview.clearAllBrowsingData");
        // A test may make clearing fail by passing a throwing answer.
        await commands["webview.clearAllBrowsingData"]?.(undefined);
      },
    },
  };
  (globalThis as { __HOST__?: unknown }).__HOST__ = Object.freeze(bridge);
  return {
    calls,
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? [])
        handler({ event, payload });
    },
    remove() {
      delete (globalThis as { __HOST__?: unknown }).__HOST__;
    },
  };
}
