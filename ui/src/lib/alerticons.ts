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

export const ALERT_ICONS: ReadonlyMap<string, Icon> = new Map<string, Icon>([
  ["wrench", Wrench],
  ["star", Star],
  ["soup", Soup],
  ["leaf", Leaf],
  ["lock-keyhole", LockKeyhole],
  ["flame", Flame],
  ["check", Check],
  ["circle-user", CircleUser],
  ["ban", Ban],
  ["award", Award],
]);
