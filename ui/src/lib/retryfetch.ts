/**
 * Fetches with up to `maxRetries` attempts. Any HTTP answer is returned at
 * once; only a failure without an answer is retried, after 1 s, 2 s, 4 s, ...
 */
export async function fetchWithRetry(
  url: string,
  options: RequestInit = {},
  maxRetries = 1,
): Promise<Response> {
  let lastError: unknown = new Error(
    `fetchWithRetry: no attempt made for ${url}`,
  );
  for (let attempt = 0; attempt < maxRetries; attempt++) {
    try {
      return await fetch(url, options);
    } catch (error) {
      lastError = error;
      if (attempt < maxRetries - 1) {
        await new Promise((resolve) =>
          setTimeout(resolve, 1000 * 2 ** attempt),
        );
      }
    }
  }
  throw lastError;
}
