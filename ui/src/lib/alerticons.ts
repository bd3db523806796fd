// The icon keys an overlay alert may carry, in the order the management panel
// offers them. A key outside this table draws no icon.
import Award from "@lucide/svelte/icons/award";
import Ban from "@lucide/svelte/icons/ban";
import Check from "@lucide/svelte/icons/check";
import CircleUser from "@lucide/svelte/icons/circle-user";
import Flame from "@lucide/svelte/icons/flame";
import Leaf from "@lucide/svelte/icons/leaf";
import LockKeyhole from "@lucide/svelte/icons/lock-keyhole";
import Soup from "@lucide/svelte/icons/soup";
import Star from "@lucide/svelte/icons/star";
import Wrench from "@lucide/svelte/icons/wrench";

type Icon = typeof Award;

export interface AlertIcon {
  key: string;
  /** The name staff choose it by. */
  label: string;
  icon: Icon;
}

export const ALERT_ICONS: readonly AlertIcon[] = [
  { key: "wrench", label: "Csavarkulcs", icon: Wrench },
  { key: "star", label: "Csillag", icon: Star },
  { key: "soup", label: "Étel", icon: Soup },
  { key: "leaf", label: "Falevél", icon: Leaf },
  { key: "lock-keyhole", label: "Lakat", icon: LockKeyhole },
  { key: "flame", label: "Láng", icon: Flame },
  { key: "check", label: "Pipa", icon: Check },
  { key: "circle-user", label: "Személy", icon: CircleUser },
  { key: "ban", label: "Tiltó jel", icon: Ban },
  { key: "award", label: "Kitüntetés", icon: Award },
];

/** The glyph of an icon key; undefined for a key outside the table. */
export function alertIcon(key: string | null): Icon | undefined {
  return ALERT_ICONS.find((entry) => entry.key === key)?.icon;
}
