import { describe, expect, it } from "vitest";
import { FirebaseError } from "firebase/app";
import {
  classifyStartupError,
  MissingCredentialsError,
  TOKEN_ERROR_TEXT,
} from "../../src/lib/startup";
import { RequestTimeoutError } from "../../src/lib/retryfetch";

describe("start-up error classification", () => {
  it.each([
    [
      "Firebase network failure",
      new FirebaseError("auth/network-request-failed", "x"),
      { error: "nowifi" },
    ],
    [
      "fetch without network",
      new TypeError("Failed to fetch"),
      { error: "nowifi" },
    ],
    [
      "Firefox network error",
      new TypeError("NetworkError when attempting to fetch resource."),
      { error: "nowifi" },
    ],
    ["WebKit network error", new TypeError("Load failed"), { error: "nowifi" }],
    ["Node network error", new TypeError("fetch failed"), { error: "nowifi" }],
    [
      "/live/auth 500",
      new Error("Failed to fetch auth token: 500 Internal Server Error"),
      { error: "nowifi" },
    ],
    [
      "missing debug credentials",
      new MissingCredentialsError(),
      { error: "tokenerror", text: TOKEN_ERROR_TEXT },
    ],
    [
      "no token",
      new Error("No auth token received from worker"),
      { error: "exclamationmark" },
    ],
    [
      "bad custom token",
      new FirebaseError("auth/invalid-custom-token", "bad"),
      { error: "exclamationmark" },
    ],
    [
      "no answer in time",
      new RequestTimeoutError("http://127.0.0.1:18790/live/auth", 10_000),
      { error: "nowifi" },
    ],
    ["a thrown text", "boom", { error: "exclamationmark" }],
  ])("%s", (_name, error, expected) => {
    expect(classifyStartupError(error)).toEqual(expected);
  });

  it("shows the token error as two sentences starting with the fixed one", () => {
    expect(
      TOKEN_ERROR_TEXT.startsWith("Hiba történt a hitelesítés során. "),
    ).toBe(true);
    expect(TOKEN_ERROR_TEXT.match(/\./g)).toHaveLength(2);
  });
});
