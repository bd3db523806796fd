/** How long one management-server request may take, its body included. */
export const REQUEST_TIME_LIMIT_MS = 10_000;

/** A request that got no whole answer within its time limit. For the start-up it
 * counts as no network, like a request that could not be sent at all. */
export class RequestTimeoutError extends Error {
  constructor(url: string, limitMs: number) {
    super(`No answer from ${url} within ${limitMs / 1000} s`);
    this.name = "RequestTimeoutError";
  }
}

/**
 * Fetches with up to `maxRetries` attempts, each within `timeLimitMs`. Any HTTP
 * answer is returned at once; only a failure without an answer (or with none
 * in time) is retried, after 1 s, 2 s, 4 s, ... The limit keeps running after
 * the answer arrives, so a body that stops half-way fails the same way.
 */
export async function fetchWithRetry(
  url: string,
  options: RequestInit = {},
  maxRetries = 1,
  timeLimitMs = REQUEST_TIME_LIMIT_MS,
): Promise<Response> {
  let lastError: unknown = new Error(
    `fetchWithRetry: no attempt made for ${url}`,
  );
  for (let attempt = 0; attempt < maxRetries; attempt++) {
    const controller = new AbortController();
    const timeout = new RequestTimeoutError(url, timeLimitMs);
    const timer = setTimeout(() => controller.abort(timeout), timeLimitMs);
    try {
      return await fetch(url, { ...options, signal: controller.signal });
    } catch (error) {
      clearTimeout(timer);
      lastError = controller.signal.aborted ? timeout : error;
      if (attempt < maxRetries - 1) {
        await new Promise((resolve) =>
          setTimeout(resolve, 1000 * 2 ** attempt),
        );
      }
    }
  }
  throw lastError;
}
