import {
  arrayRemove,
  collection,
  deleteDoc,
  doc,
  onSnapshot,
  updateDoc,
  type DocumentData,
  type Firestore,
  type Timestamp,
  type Unsubscribe,
} from "firebase/firestore";
import { getDeviceId, host } from "../utils/host";
import { getProtectedSetting } from "../utils/localstorage";
import { reportError } from "../utils/crashreport";

export type CommandHandler = (data: unknown) => unknown;

export interface CloudCommand extends DocumentData {
  event?: string;
  data?: unknown;
  pendingTo?: string[];
  expiry?: Timestamp;
}

/** Whether this device runs the command; acknowledges it on the server first. */
export async function verifyPending(
  db: Firestore,
  id: string,
  command: CloudCommand,
): Promise<boolean> {
  const ref = doc(db, "messages", id);
  try {
    if (!command.expiry) throw new Error(`Cloud command ${id} has no expiry`);
    if (command.expiry.toMillis() < Date.now()) {
      await deleteDoc(ref);
      return false;
    }
    if (!host.present()) return false;

    const deviceId = await getDeviceId();
    if (!Array.isArray(command.pendingTo))
      throw new Error(`Cloud command ${id} has no pendingTo`);
    if (deviceId === "UNKNOWN" || !command.pendingTo.includes(deviceId))
      return false;

    await updateDoc(ref, { pendingTo: arrayRemove(deviceId) });
    const remainingPendingTargets = command.pendingTo.filter(
      (target) => target !== deviceId,
    );
    console.debug("[EVENTS] remainingPendingTargets:", remainingPendingTargets);
    if (remainingPendingTargets.length === 0) await deleteDoc(ref);
    return true;
  } catch (error) {
    console.error("[EVENTS] Error verifying pending message:", error);
    reportError(error);
    return false;
  }
}

export class EventHandlerSystem {
  private readonly handlers = new Map<string, CommandHandler[]>();

  register(event: string, handler: CommandHandler): void {
    const list = this.handlers.get(event) ?? [];
    list.push(handler);
    this.handlers.set(event, list);
  }

  async trigger(
    db: Firestore,
    id: string,
    command: CloudCommand,
  ): Promise<void> {
    if (!(await verifyPending(db, id, command))) return;
    const event = command.event ?? "";
    for (const handler of this.handlers.get(event) ?? []) {
      // Handlers are not awaited; their failures are their own business.
      try {
        const result = handler(command.data);
        if (result instanceof Promise) {
          result.catch((error: unknown) =>
            console.error(`[EVENTS] Handler of ${event} failed:`, error),
          );
        }
      } catch (error) {
        console.error(`[EVENTS] Handler of ${event} failed:`, error);
      }
    }
    console.log("[EVENTS] Event triggered: " + event);
  }
}

export const eventHandlerSystem = new EventHandlerSystem();

/** Listens to `messages` for this page's life; returns the unsubscribe, or null when not started. */
export function enableCloudCommandListener(
  db: Firestore,
  system: EventHandlerSystem = eventHandlerSystem,
): Unsubscribe | null {
  if (!host.present()) return null;
  try {
    const enabledFeatures = getProtectedSetting<{ cloudCommands?: unknown }>(
      "enabledFeatures",
    );
    if (enabledFeatures === null)
      throw new Error("enabledFeatures is missing from the settings");
    if (enabledFeatures.cloudCommands !== true) return null;
  } catch (error) {
    console.error(
      "[EVENTS] Error with verifying Enablement for cloudCommands:",
      error,
    );
    reportError(error);
    return null;
  }
  try {
    return onSnapshot(
      collection(db, "messages"),
      (snapshot) => {
        for (const change of snapshot.docChanges()) {
          if (change.type === "added") {
            const command = change.doc.data() as CloudCommand;
            if (!command.event) continue;
            console.log(
              "[EVENTS] Added event received from Firebase:",
              command,
            );
            void system.trigger(db, change.doc.id, command);
          } else if (change.type === "modified") {
            console.warn(
              "[EVENTS] Modified event received from Firebase, ignoring.",
              change,
            );
          } else {
            console.warn(
              "[EVENTS] Removed event received from Firebase, ignoring.",
              change,
            );
          }
        }
      },
      (error) => {
        console.error("[EVENTS] Error initializing Event Listener:", error);
        reportError(error);
      },
    );
  } catch (error) {
    console.error("[EVENTS] Error initializing Event Listener:", error);
    reportError(error);
    return null;
  }
}
