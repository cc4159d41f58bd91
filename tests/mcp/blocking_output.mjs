// Standard output written as a server with blocking output writes it (most
// servers that are not Node's): while the pipe is full the process waits, and
// reads nothing. Node's process.stdout, which would queue instead, is not used.
import fs from "node:fs";

const stall = new Int32Array(new SharedArrayBuffer(4));

export function writeBlocking(data) {
  const bytes = Buffer.from(data);
  for (let offset = 0; offset < bytes.length; ) {
    try {
      offset += fs.writeSync(1, bytes, offset);
    } catch (error) {
      if (error.code !== "EAGAIN") throw error;
      Atomics.wait(stall, 0, 0, 1);
    }
  }
}
