// The only module that touches window.__HOST__, the bridge that the desktop
// host injects. Outside the host the bridge is absent and the page runs as a
// plain development page.

export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
}

interface HostBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: HostEvent) => void): Promise<() => void>;
  window: {
    setFullscreen(on: boolean): Promise<void>;
    setCursorVisible(on: boolean): Promise<void>;
    setFocus(): Promise<void>;
    isFullscreen(): Promise<boolean>;
  };
  webview: {
    clearAllBrowsingData(): Promise<void>;
  };
}

/**
 * The bridge, only when window.__HOST__ looks like one: an element with the
 * id "__HOST__" also shows up as window.__HOST__, and must not make the page
 * believe it runs inside the host.
 */
function bridge(): HostBridge | undefined {
  const value: unknown = (globalThis as { __HOST__?: unknown }).__HOST__;
  if (typeof value !== "object" || value === null) return undefined;
  if (typeof Node !== "undefined" && value instanceof Node) return undefined;
  return typeof (value as { invoke?: unknown }).invoke === "function"
    ? (value as HostBridge)
    : undefined;
}

function requireBridge(): HostBridge {
  const b = bridge();
  if (!b) throw new Error("The host bridge is not available");
  return b;
}

export const host = {
  present(): boolean {
    return bridge() !== undefined;
  },
  invoke<T = unknown>(
    command: string,
    args?: Record<string, unknown>,
  ): Promise<T> {
    try {
      return requireBridge().invoke(command, args) as Promise<T>;
    } catch (error) {
      return Promise.reject(error);
    }
  },
  async listen<T>(
    event: string,
    handler: (e: HostEvent<T>) => void,
  ): Promise<() => void> {
    return requireBridge().listen(event, handler as (e: HostEvent) => void);
  },
  async setFullscreen(on: boolean): Promise<void> {
    return requireBridge().window.setFullscreen(on);
  },
  async setCursorVisible(on: boolean): Promise<void> {
    return requireBridge().window.setCursorVisible(on);
  },
  async setFocus(): Promise<void> {
    return requireBridge().window.setFocus();
  },
  async isFullscreen(): Promise<boolean> {
    return requireBridge().window.isFullscreen();
  },
  async clearAllBrowsingData(): Promise<void> {
    return requireBridge().webview.clearAllBrowsingData();
  },
};

/**
 * Saves a file into the user's download folder through the host, which never
 * overwrites (it numbers the name instead); resolves to the saved file's
 * absolute path.
 */
export async function saveExport(
  name: string,
  content: string,
): Promise<string> {
  const path = await host.invoke<unknown>("save_export", { name, content });
  if (typeof path !== "string" || path === "")
    throw new Error("the host answered without a file path");
  return path;
}

/** The device id from the host, or "UNKNOWN" when it returns nothing. */
export async function getDeviceId(): Promise<string> {
  const id = await host.invoke<unknown>("get_hwid");
  return typeof id === "string" && id !== "" ? id : "UNKNOWN";
}
