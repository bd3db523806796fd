// The host bridge, injected at document start into the top frame only. Two
// scripts: the first runs in the page's own world and defines window.__HOST__;
// the second (after the relay marker) runs in an isolated script world that
// page scripts cannot reach, and alone talks to the host. They pass JSON text
// to each other in DOM events on the document. The host fills in its origin,
// the window's label and (in the relay only) the token; pages of any other
// origin get nothing.
(() => {
  "use strict";
  if (window.location.origin !== "@ORIGIN@" || window.top !== window) return;

  // The built-ins used after this point, taken before any page script runs: a
  // page that replaces them later changes nothing here.
  const apply = Reflect.apply;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const create = Object.create;
  const defineProperty = Object.defineProperty;
  const freezeObject = Object.freeze;
  const ownNames = Object.getOwnPropertyNames;
  const isArray = Array.isArray;
  const toText = String;
  const HostPromise = Promise;
  const HostError = Error;
  const HostTypeError = TypeError;
  const HostCustomEvent = CustomEvent;
  const addListener = EventTarget.prototype.addEventListener;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const detailOf = Object.getOwnPropertyDescriptor(
    CustomEvent.prototype,
    "detail",
  ).get;
  const logError = console.error;
  const hostConsole = console;
  const doc = document;

  const listenTo = (name, handler) => apply(addListener, doc, [name, handler]);
  const detailText = (event) => {
    const detail = apply(detailOf, event, []);
    return typeof detail === "string" ? detail : null;
  };
  const rejected = (error) =>
    new HostPromise((resolve, reject) => reject(error));

  // Calls waiting for their answer, by id. No prototype: nothing a page adds to
  // Object.prototype takes part.
  const pending = create(null);
  let nextCall = 1;

  // The host always answers with {"ok":true,"value":...} or {"ok":false,"error":"..."}.
  listenTo("talvane:reply", (event) => {
    const text = detailText(event);
    if (text === null) return;
    let reply;
    try {
      reply = parse(text);
    } catch {
      return;
    }
    const entry = reply && pending[reply.id];
    if (!entry) return;
    delete pending[reply.id];
    const answer = reply.answer;
    if (answer && answer.ok === true) entry.resolve(entry.shape(answer.value));
    else entry.reject(new HostError(toText(answer && answer.error)));
  });

  const same = (value) => value;
  const call = (message, shape = same) =>
    new HostPromise((resolve, reject) => {
      const id = nextCall++;
      const detail = stringify({ id, message });
      pending[id] = { resolve, reject, shape };
      apply(dispatch, doc, [
        new HostCustomEvent("talvane:request", { detail }),
      ]);
    });

  const listeners = create(null);
  let nextListener = 1;

  listenTo("talvane:event", (event) => {
    const text = detailText(event);
    if (text === null) return;
    let delivered;
    try {
      delivered = parse(text);
    } catch {
      return;
    }
    const name = delivered && delivered.event;
    const forEvent = typeof name === "string" ? listeners[name] : undefined;
    if (!forEvent) return;
    // Handlers added or removed by a handler take effect from the next event.
    const handlers = create(null);
    let count = 0;
    for (const id in forEvent) handlers[count++] = forEvent[id];
    for (let i = 0; i < count; i++) {
      try {
        handlers[i]({ event: name, payload: delivered.payload });
      } catch (error) {
        apply(logError, hostConsole, [error]);
      }
    }
  });

  const op = (kind, name) => (args) =>
    call({ kind, op: name, args: args || {} });
  const windowOp = (name) => op("window", name);
  const flagOp = (name) => (on) =>
    call({ kind: "window", op: name, args: { on: on === true } });

  const host = {
    invoke(command, args) {
      if (
        args !== undefined &&
        (args === null || typeof args !== "object" || isArray(args))
      ) {
        return rejected(
          new HostError(
            `invalid args for command "${toText(command)}": expected a JSON object`,
          ),
        );
      }
      return call({
        kind: "invoke",
        command: toText(command),
        args: args || {},
      });
    },
    listen(event, handler) {
      if (typeof handler !== "function")
        return rejected(
          new HostTypeError("listen: handler must be a function"),
        );
      const name = toText(event);
      return call({ kind: "event", op: "listen", event: name }, () => {
        const id = nextListener++;
        if (!listeners[name]) listeners[name] = create(null);
        listeners[name][id] = handler;
        return () => {
          const forEvent = listeners[name];
          if (forEvent) delete forEvent[id];
        };
      });
    },
    emit(event, payload) {
      return call({
        kind: "event",
        op: "emit",
        event: toText(event),
        payload: payload === undefined ? null : payload,
      });
    },
    app: {
      getName: op("app", "getName"),
      getVersion: op("app", "getVersion"),
      getIdentifier: op("app", "getIdentifier"),
    },
    window: {
      label: "@LABEL@",
      setFullscreen: flagOp("setFullscreen"),
      setCursorVisible: flagOp("setCursorVisible"),
      setAlwaysOnTop: flagOp("setAlwaysOnTop"),
      setFocus: windowOp("setFocus"),
      toggleMaximize: windowOp("toggleMaximize"),
      isFullscreen: windowOp("isFullscreen"),
      isMaximized: windowOp("isMaximized"),
      isMinimized: windowOp("isMinimized"),
      isFocused: windowOp("isFocused"),
      isVisible: windowOp("isVisible"),
      isDecorated: windowOp("isDecorated"),
      isResizable: windowOp("isResizable"),
      title: windowOp("title"),
      theme: windowOp("theme"),
      scaleFactor: windowOp("scaleFactor"),
      innerSize: windowOp("innerSize"),
      outerSize: windowOp("outerSize"),
      innerPosition: windowOp("innerPosition"),
      outerPosition: windowOp("outerPosition"),
      cursorPosition: windowOp("cursorPosition"),
      currentMonitor: windowOp("currentMonitor"),
      availableMonitors: windowOp("availableMonitors"),
      close: windowOp("close"),
    },
    webview: {
      clearAllBrowsingData: op("webview", "clearAllBrowsingData"),
    },
  };

  const freeze = (value) => {
    const names = ownNames(value);
    for (let i = 0; i < names.length; i++) {
      const inner = value[names[i]];
      if (inner && typeof inner === "object") freeze(inner);
    }
    return freezeObject(value);
  };
  defineProperty(window, "__HOST__", {
    value: freeze(host),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();

// @RELAY@ The relay: the isolated world's half.
(() => {
  "use strict";
  const ORIGIN = "@ORIGIN@";
  const ours = () => window.location.origin === ORIGIN && window.top === window;
  if (!ours()) return;
  const channel =
    window.webkit &&
    window.webkit.messageHandlers &&
    window.webkit.messageHandlers.talvane;
  if (!channel) return;
  const TOKEN = "@TOKEN@";

  const send = (name, value) =>
    document.dispatchEvent(
      new CustomEvent(name, { detail: JSON.stringify(value) }),
    );
  const failed = (error) =>
    JSON.stringify({
      ok: false,
      error: String(error && error.message ? error.message : error),
    });

  document.addEventListener("talvane:request", (event) => {
    if (typeof event.detail !== "string" || !ours()) return;
    let request;
    try {
      request = JSON.parse(event.detail);
    } catch {
      return;
    }
    if (!request || typeof request.id !== "number") return;
    const reply = (text) => {
      let answer;
      try {
        answer = JSON.parse(text);
      } catch (error) {
        answer = JSON.parse(failed(error));
      }
      send("talvane:reply", { id: request.id, answer });
    };
    // The host checks the origin and the token again.
    channel
      .postMessage({
        token: TOKEN,
        origin: window.location.origin,
        message: request.message,
      })
      .then(reply, (error) => reply(failed(error)));
  });

  // Host events: the host evaluates a call of this in this world only.
  Object.defineProperty(globalThis, "__talvaneEvent", {
    value: (event, payload) => {
      if (ours()) send("talvane:event", { event, payload });
    },
  });
})();
