// A small stand-in for the management server on a loopback port.
import { createServer, type IncomingHttpHeaders } from "node:http";
import type { AddressInfo } from "node:net";

export interface Answer {
  status: number;
  body?: unknown;
}

export interface ManagementServer {
  baseUrl: string;
  requests: { path: string; headers: IncomingHttpHeaders }[];
  close(): Promise<void>;
}

// WebKit (the Linux host) names user-agent in its preflight when the page sets
// that header; Chromium does not send it.
const CORS = {
  "access-control-allow-origin": "*",
  "access-control-allow-headers":
    "authorization, user-agent, x-talvane-device-id, content-type, sentry-trace, baggage",
  "access-control-allow-methods": "GET, OPTIONS",
};

export async function startManagementServer(
  answer: (path: string) => Answer,
  port = 0,
): Promise<ManagementServer> {
  const requests: ManagementServer["requests"] = [];
  const server = createServer((req, res) => {
    if (req.method === "OPTIONS") {
      res.writeHead(204, CORS).end();
      return;
    }
    const path = req.url ?? "/";
    requests.push({ path, headers: req.headers });
    const { status, body } = answer(path);
    res.writeHead(status, { ...CORS, "content-type": "application/json" });
    res.end(body === undefined ? "" : JSON.stringify(body));
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  const { port: bound } = server.address() as AddressInfo;
  return {
    baseUrl: `http://127.0.0.1:${bound}`,
    requests,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

/** A loopback address where nothing listens. */
export async function closedPortUrl(): Promise<string> {
  const server = await startManagementServer(() => ({ status: 500 }));
  await server.close();
  return server.baseUrl;
}
