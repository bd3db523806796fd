// The host bridge, injected at document start. @ORIGIN@, @TOKEN@ and @LABEL@
// are filled in by the host. Pages of any other origin get nothing.
(() => {
  "use strict";
  if (window.location.origin !== "@ORIGIN@" || window.top !== window) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.talvane;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const TOKEN = "@TOKEN@";

  // The host always answers with JSON text: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
  const call = (message) =>
    post(JSON.parse(JSON.stringify(Object.assign({}, message, { token: TOKEN })))).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw new Error(answer.error);
    });

  const listeners = new Map();
  let nextListener = 1;

  const op = (kind, name) => (args) => call({ kind, op: name, args: args || {} });
  const windowOp = (name) => op("window", name);
  const flagOp = (name) => (on) => call({ kind: "window", op: name, args: { on: on === true } });

  const host = {
    invoke(command, args) {
      if (args !== undefined && (args === null || typeof args !== "object" || Array.isArray(args))) {
        return Promise.reject(new Error(`invalid args for command "${command}": expected a JSON object`));
      }
      return call({ kind: "invoke", command: String(command), args: args || {} });
    },
    listen(event, handler) {
      if (typeof handler !== "function") return Promise.reject(new TypeError("listen: handler must be a function"));
      const name = String(event);
      return call({ kind: "event", op: "listen", event: name }).then(() => {
        const id = nextListener++;
        if (!listeners.has(name)) listeners.set(name, new Map());
        listeners.get(name).set(id, handler);
        return () => {
          const forEvent = listeners.get(name);
          if (forEvent) forEvent.delete(id);
        };
      });
    },
    emit(event, payload) {
      return call({ kind: "event", op: "emit", event: String(event), payload: payload === undefined ? null : payload });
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

  // Host events arrive here; the token keeps pages from forging them.
  Object.defineProperty(host, "__event", {
    value(token, event, payload) {
      if (token !== TOKEN) return;
      const forEvent = listeners.get(event);
      if (!forEvent) return;
      for (const handler of Array.from(forEvent.values())) {
        try {
          handler({ event, payload });
        } catch (error) {
          console.error(error);
        }
      }
    },
  });

  const freeze = (value) => {
    for (const key of Object.getOwnPropertyNames(value)) {
      const inner = value[key];
      if (inner && typeof inner === "object") freeze(inner);
    }
    return Object.freeze(value);
  };
  Object.defineProperty(window, "__HOST__", { value: freeze(host), enumerable: false, configurable: false, writable: false });
})();
