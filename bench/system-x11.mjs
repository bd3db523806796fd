// A minimal X11 client for bench/system: GetImage of a screen region over the
// X server's Unix socket, a few milliseconds for a thin strip, where `import`
// takes about a second for the whole screen. Only for a local Xvfb started
// without authorisation (as bench/system starts it).
import net from "node:net";

// Opens a connection to display ":N"; resolves to { root, width, height, getImage, close }.
export function connectX(display) {
  const number = /^:(\d+)$/.exec(display)?.[1];
  if (number === undefined) throw new Error(`not a local display: ${display}`);
  const socket = net.createConnection(`/tmp/.X11-unix/X${number}`);
  let buffer = Buffer.alloc(0);
  // Chunks wait here until a whole message may be there: a copy per message, not per chunk.
  let pending = [];
  let pendingLength = 0;
  let waiting = null; // { need(buffer) -> length or 0, resolve, reject }
  let failure = null;

  const pump = () => {
    if (!waiting) return;
    if (pending.length) {
      // The header tells the length; the rest is joined once it is all there.
      if (buffer.length < 8) {
        buffer = Buffer.concat([buffer, ...pending]);
        pending = [];
        pendingLength = 0;
      } else {
        const wanted = waiting.need(buffer);
        if (buffer.length + pendingLength >= wanted) {
          buffer = Buffer.concat([buffer, ...pending]);
          pending = [];
          pendingLength = 0;
        }
      }
    }
    const length = waiting.need(buffer);
    if (length > 0 && buffer.length >= length) {
      const message = buffer.subarray(0, length);
      buffer = buffer.subarray(length);
      const { resolve } = waiting;
      waiting = null;
      resolve(message);
    }
  };
  socket.on("data", (chunk) => {
    pending.push(chunk);
    pendingLength += chunk.length;
    pump();
  });
  const fail = (error) => {
    failure = error;
    if (waiting) waiting.reject(error);
    waiting = null;
  };
  socket.on("error", fail);
  socket.on("close", () =>
    fail(new Error("the X server closed the connection")),
  );

  const receive = (need) =>
    new Promise((resolve, reject) => {
      if (failure) return reject(failure);
      waiting = { need, resolve, reject };
      pump();
    });

  return new Promise((resolve, reject) => {
    socket.once("error", reject);
    socket.once("connect", async () => {
      // Little-endian, protocol 11.0, no authorisation.
      const setup = Buffer.alloc(12);
      setup.write("l", 0, "latin1");
      setup.writeUInt16LE(11, 2);
      socket.write(setup);
      try {
        const reply = await receive((b) =>
          b.length >= 8 ? 8 + b.readUInt16LE(6) * 4 : 0,
        );
        if (reply[0] !== 1)
          throw new Error(`the X server refused the connection (${reply[0]})`);
        const vendorLength = reply.readUInt16LE(24);
        const formats = reply[29];
        const screen = 40 + Math.ceil(vendorLength / 4) * 4 + formats * 8;
        const root = reply.readUInt32LE(screen);
        const width = reply.readUInt16LE(screen + 20);
        const height = reply.readUInt16LE(screen + 22);
        const rootDepth = reply[screen + 38];
        if (rootDepth !== 24)
          throw new Error(`the root window is ${rootDepth} bits deep, not 24`);
        resolve({
          root,
          width,
          height,
          // Pixels of the region as 32-bit BGRX, row after row.
          async getImage(x, y, w, h) {
            const request = Buffer.alloc(20);
            request[0] = 73; // GetImage
            request[1] = 2; // ZPixmap
            request.writeUInt16LE(5, 2);
            request.writeUInt32LE(root, 4);
            request.writeInt16LE(x, 8);
            request.writeInt16LE(y, 10);
            request.writeUInt16LE(w, 12);
            request.writeUInt16LE(h, 14);
            request.writeUInt32LE(0xffffffff, 16);
            socket.write(request);
            const message = await receive((b) =>
              b.length >= 8 ? 32 + b.readUInt32LE(4) * 4 : 0,
            );
            if (message[0] !== 1)
              throw new Error(`GetImage failed: X error ${message[1]}`);
            const data = message.subarray(32);
            if (data.length < w * h * 4)
              throw new Error(
                `GetImage sent ${data.length} bytes for ${w}x${h}`,
              );
            return data;
          },
          close: () => socket.destroy(),
        });
      } catch (error) {
        socket.destroy();
        reject(error);
      }
    });
  });
}

// The number of pixels within `tolerance` of [r, g, b] in BGRX data.
export function countColour(bgrx, [r, g, b], tolerance = 6) {
  let count = 0;
  for (let i = 0; i + 3 < bgrx.length; i += 4)
    if (
      Math.abs(bgrx[i + 2] - r) <= tolerance &&
      Math.abs(bgrx[i + 1] - g) <= tolerance &&
      Math.abs(bgrx[i] - b) <= tolerance
    )
      count++;
  return count;
}
