// Keys go to a server only over HTTPS; a loopback address (the local stack)
// never leaves the machine and may speak plain HTTP.

const LOOPBACK_NAMES = new Set(["localhost", "[::1]"]);

function isLoopbackHost(hostname: string): boolean {
  return (
    LOOPBACK_NAMES.has(hostname) ||
    hostname.endsWith(".localhost") ||
    /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(hostname)
  );
}

/** Why a request carrying keys may not go to `url`; null when it may. */
export function insecureUrlReason(url: string): string | null {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return `"${url}" is not a URL`;
  }
  if (parsed.protocol === "https:") return null;
  if (parsed.protocol === "http:" && isLoopbackHost(parsed.hostname))
    return null;
  if (parsed.protocol === "http:")
    return `${parsed.origin} is plain HTTP to a non-loopback address; keys go only over HTTPS`;
  return `${parsed.protocol} is neither https nor http`;
}
