// The demo morning (server/demo-content.json, which server/seed-demo.mjs
// writes to the local stack) for the browser tests and the fit benchmark:
// its changes, with more of the same kinds beyond its ten, its notices and
// its live broadcast.
import {
  doc,
  Timestamp,
  writeBatch,
  type DocumentData,
  type Firestore,
} from "firebase/firestore";
import demo from "../../../server/demo-content.json";

export const DEMO_LIVE = demo.live;
export const DEMO_NOTICES = demo.informations.length;

/** `count` changes: the demo's, then the same again for other lessons and classes. */
export function demoChanges(count: number): (DocumentData & { id: string })[] {
  return Array.from({ length: count }, (_, index) => {
    const change = demo.changes[index % demo.changes.length]!;
    if (index < demo.changes.length) return { ...change };
    const round = Math.floor(index / demo.changes.length);
    return {
      ...change,
      id: `${change.id}-${round}`,
      lesson: 1 + ((index + round) % 8),
      subject: `${change.subject} (${9 + round}.${"ABCD"[index % 4]})`,
    };
  });
}

/** A time of day `daysBefore` days before the day of `at`. */
function writtenAt(
  at: number,
  { daysBefore, hours, minutes }: (typeof demo.informations)[number]["written"],
): Date {
  const day = new Date(at);
  day.setDate(day.getDate() - daysBefore);
  day.setHours(hours, minutes, 0, 0);
  return day;
}

export interface MorningOptions {
  /** The page's time: the changes are of its day, written before it. */
  at: number;
  changes: number;
  /** Notices after the demo's, newest last. */
  moreNotices?: { title: string; description: string; priority?: number }[];
  /** The live broadcast; none when null. */
  live?: string | null;
  /** Fields every document gets besides its own (a staff writer's stamp). */
  stamp?: () => DocumentData;
}

/** Writes the morning in one batch; returns the ids of the changes and notices. */
export async function writeMorning(
  db: Firestore,
  {
    at,
    changes,
    moreNotices = [],
    live = DEMO_LIVE,
    stamp = () => ({}),
  }: MorningOptions,
): Promise<{ changes: string[]; notices: string[] }> {
  const batch = writeBatch(db);
  const changeIds: string[] = [];
  for (const [index, { id, ...change }] of demoChanges(changes).entries()) {
    batch.set(doc(db, "changes", id), {
      ...change,
      timestamp: Timestamp.fromMillis(at - 30 * 60_000 + index * 1000),
      ...stamp(),
    });
    changeIds.push(id);
  }
  const noticeIds: string[] = [];
  for (const { id, written, ...notice } of demo.informations) {
    batch.set(doc(db, "informations", id), {
      ...notice,
      timestamp: Timestamp.fromDate(writtenAt(at, written)),
      ...stamp(),
    });
    noticeIds.push(id);
  }
  for (const [index, notice] of moreNotices.entries()) {
    const id = `more-notice-${index}`;
    batch.set(doc(db, "informations", id), {
      priority: 0,
      ...notice,
      timestamp: Timestamp.fromMillis(at - 60_000 + index * 1000),
      ...stamp(),
    });
    noticeIds.push(id);
  }
  if (live !== null)
    batch.set(doc(db, "store", "live"), {
      content: live,
      expireOn: Timestamp.fromMillis(at + 6 * 3600_000),
      ...stamp(),
    });
  await batch.commit();
  return { changes: changeIds, notices: noticeIds };
}

/**
 * 2,000 characters (UTF-16 code units) from "ELEJE" to "VÉGE", with emoji
 * and a word of 300 letters without a space.
 */
export function longMessage(): string {
  const word = "Tűzriadógyakorlat".repeat(18).slice(0, 300);
  const sentence =
    "🔥 Kérjük, hagyják el az épületet a hátsó kijáraton át, és gyűljenek össze az udvaron! 🚒 ";
  let text = `ELEJE ${sentence}${word} `;
  while (text.length < 1995) text += sentence;
  const characters = Array.from(text);
  while (characters.join("").length > 1995) characters.pop();
  return `${characters.join("").padEnd(1995, "!")} VÉGE`;
}
