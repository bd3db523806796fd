// Firestore documents over REST, without packages: plain values to and from
// Firestore's REST form, and a client that reads, writes, lists and deletes
// documents in the emulator (token "owner", its administrator: rules do not
// apply to it) or in production (an OAuth access token). The token is sent and
// never shown in an error.

/** A plain value in Firestore's REST form. Integers that fit no double go as BigInt. */
export function toValue(value) {
  if (value === null) return { nullValue: null };
  if (value instanceof Date) {
    if (Number.isNaN(value.getTime())) throw new TypeError("an invalid Date");
    return { timestampValue: value.toISOString() };
  }
  if (value instanceof Uint8Array)
    return { bytesValue: Buffer.from(value).toString("base64") };
  if (Array.isArray(value))
    return { arrayValue: { values: value.map(toValue) } };
  switch (typeof value) {
    case "boolean":
      return { booleanValue: value };
    case "bigint":
      return { integerValue: String(value) };
    case "number":
      if (Number.isInteger(value)) return { integerValue: String(value) };
      // JSON has no NaN or Infinity; the REST form writes them as text.
      return { doubleValue: Number.isFinite(value) ? value : String(value) };
    case "string":
      return { stringValue: value };
    case "object":
      if (Object.getPrototypeOf(value) === Object.prototype)
        return { mapValue: { fields: toFields(value) } };
  }
  throw new TypeError(`no Firestore value for ${describe(value)}`);
}

/** An object's entries as Firestore REST fields. */
export function toFields(object) {
  return Object.fromEntries(
    Object.entries(object).map(([name, value]) => [name, toValue(value)]),
  );
}

/** A Firestore REST value as a plain value: timestamps as Date, bytes as Buffer. */
export function fromValue(value) {
  const [kind] = Object.keys(value ?? {});
  const inner = value?.[kind];
  switch (kind) {
    case "nullValue":
      return null;
    case "booleanValue":
      return inner;
    case "integerValue": {
      const number = Number(inner);
      return Number.isSafeInteger(number) ? number : BigInt(inner);
    }
    case "doubleValue":
      return Number(inner);
    case "stringValue":
    case "referenceValue":
      return inner;
    case "timestampValue":
      return new Date(inner);
    case "bytesValue":
      return Buffer.from(inner, "base64");
    case "geoPointValue":
      return { latitude: inner.latitude ?? 0, longitude: inner.longitude ?? 0 };
    case "arrayValue":
      return (inner.values ?? []).map(fromValue);
    case "mapValue":
      return fromFields(inner.fields ?? {});
  }
  throw new TypeError(`an unknown Firestore value: ${JSON.stringify(value)}`);
}

/** Firestore REST fields as a plain object. */
export function fromFields(fields) {
  return Object.fromEntries(
    Object.entries(fields ?? {}).map(([name, value]) => [
      name,
      fromValue(value),
    ]),
  );
}

function describe(value) {
  if (value === undefined) return "undefined";
  if (typeof value === "object") return value.constructor?.name ?? "object";
  return typeof value;
}

/** Why a fetch got no answer: its time limit, or the network's own error code. */
export function noAnswerReason(error, timeoutMs) {
  return error.name === "TimeoutError"
    ? `no answer within ${timeoutMs} ms`
    : (error.cause?.code ?? error.cause?.message ?? error.message);
}

/** A failed request: the status and what the server said; `unreachable` when nothing answered. */
export class FirestoreError extends Error {
  constructor(message, { status = 0, unreachable = false } = {}) {
    super(message);
    this.name = "FirestoreError";
    this.status = status;
    this.unreachable = unreachable;
  }
}

// A document or collection path as it goes into a resource name. Empty, "."
// and ".." segments are refused: a URL would resolve them to another path.
function checkedPath(documentPath) {
  const text = String(documentPath);
  if (text.split("/").some((s) => s === "" || s === "." || s === ".."))
    throw new TypeError(`not a Firestore path: ${JSON.stringify(text)}`);
  return text;
}

// The same path in a URL, each segment escaped.
const escapedPath = (documentPath) =>
  checkedPath(documentPath).split("/").map(encodeURIComponent).join("/");

// A field name in an update mask: plain names as they are, others in backticks.
const maskPath = (name) =>
  /^[A-Za-z_][A-Za-z0-9_]*$/.test(name)
    ? name
    : `\`${name.replaceAll("\\", "\\\\").replaceAll("`", "\\`")}\``;

/**
 * A document client.
 *   origin     "http://127.0.0.1:8080" (emulator) or "https://firestore.googleapis.com"
 *   project    the Firebase project id
 *   token      sent as "Authorization: Bearer <token>"; "owner" in the emulator. A
 *              function (may be async) is asked before every request, so a token
 *              that expires can be renewed by it
 *   timeoutMs  the limit of each request
 */
export function firestoreClient({
  origin,
  project,
  token,
  database = "(default)",
  timeoutMs = 10_000,
}) {
  if (!/^[a-z0-9-]+$/.test(project ?? ""))
    throw new TypeError(
      `not a Firebase project id: ${JSON.stringify(project)}`,
    );
  const databaseName = `projects/${project}/databases/${database}`;
  const documentsUrl = `${origin}/v1/${databaseName}/documents`;
  const host = new URL(origin).host;

  async function bearer(what) {
    if (typeof token !== "function") return token;
    try {
      return await token();
    } catch (error) {
      throw new FirestoreError(
        `${what}: no access token (${error?.message ?? error})`,
        { unreachable: true },
      );
    }
  }

  // The response to a request; a FirestoreError when nothing answers.
  async function send(what, url, init = {}) {
    const headers = {
      Authorization: `Bearer ${await bearer(what)}`,
      "Content-Type": "application/json",
    };
    try {
      return await fetch(url, {
        ...init,
        headers,
        signal: AbortSignal.timeout(timeoutMs),
      });
    } catch (error) {
      const reason = noAnswerReason(error, timeoutMs);
      throw new FirestoreError(`${what}: no answer from ${host} (${reason})`, {
        unreachable: true,
      });
    }
  }

  async function failure(what, response) {
    const body = (await response.text()).slice(0, 2000);
    return new FirestoreError(`${what}: ${response.status} ${body}`, {
      status: response.status,
    });
  }

  const documentOf = (raw) => ({
    path: raw.name.slice(`${databaseName}/documents/`.length),
    id: raw.name.split("/").pop(),
    data: fromFields(raw.fields),
    createTime: raw.createTime,
    updateTime: raw.updateTime,
  });

  return {
    documentsUrl,

    /** The document ({ path, id, data, createTime, updateTime }), or null when there is none. */
    async get(documentPath) {
      const what = `reading ${documentPath}`;
      const response = await send(
        what,
        `${documentsUrl}/${escapedPath(documentPath)}`,
      );
      if (response.status === 404) return null;
      if (!response.ok) throw await failure(what, response);
      return documentOf(await response.json());
    },

    /** Every document of a collection, page by page. */
    async list(collection) {
      const what = `listing ${collection}`;
      const documents = [];
      let pageToken = "";
      do {
        const query = new URLSearchParams({ pageSize: "300" });
        if (pageToken) query.set("pageToken", pageToken);
        const response = await send(
          what,
          `${documentsUrl}/${escapedPath(collection)}?${query}`,
        );
        if (!response.ok) throw await failure(what, response);
        const page = await response.json();
        documents.push(...(page.documents ?? []).map(documentOf));
        pageToken = page.nextPageToken ?? "";
      } while (pageToken);
      return documents;
    },

    /**
     * Writes a document and returns it as stored. The whole document: fields not
     * given are removed; with `merge` only the given fields change.
     */
    async write(documentPath, data, { merge = false } = {}) {
      const what = `writing ${documentPath}`;
      const query = new URLSearchParams();
      if (merge)
        for (const name of Object.keys(data))
          query.append("updateMask.fieldPaths", maskPath(name));
      const response = await send(
        what,
        `${documentsUrl}/${escapedPath(documentPath)}${merge ? `?${query}` : ""}`,
        { method: "PATCH", body: JSON.stringify({ fields: toFields(data) }) },
      );
      if (!response.ok) throw await failure(what, response);
      return documentOf(await response.json());
    },

    /** Deletes a document; false when there was none. */
    async remove(documentPath) {
      const what = `deleting ${documentPath}`;
      const response = await send(
        what,
        `${documentsUrl}/${escapedPath(documentPath)}?currentDocument.exists=true`,
        { method: "DELETE" },
      );
      if (response.ok) return true;
      const error = await failure(what, response);
      // The emulator says FAILED_PRECONDITION, production NOT_FOUND.
      if (
        response.status === 404 ||
        /NOT_FOUND|FAILED_PRECONDITION/.test(error.message)
      )
        return false;
      throw error;
    },

    /** Writes whole documents ({ path: data }) together: all or none. */
    async commit(documents) {
      const what = `writing ${Object.keys(documents).length} documents`;
      const writes = Object.entries(documents).map(([documentPath, data]) => ({
        update: {
          name: `${databaseName}/documents/${checkedPath(documentPath)}`,
          fields: toFields(data),
        },
      }));
      const response = await send(what, `${documentsUrl}:commit`, {
        method: "POST",
        body: JSON.stringify({ writes }),
      });
      if (!response.ok) throw await failure(what, response);
    },
  };
}
