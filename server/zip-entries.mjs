// The files of a ZIP held in memory, read without unpacking it anywhere: the
// names come from the central directory, each file is inflated on demand and
// checked against its CRC-32. Only plain files under names without empty,
// "." or ".." parts are listed; links, folders, encrypted and ZIP64 entries
// are left out, so no name can lead outside the archive.
import { inflateRawSync } from "node:zlib";

const END_OF_DIRECTORY = 0x06054b50;
const DIRECTORY_ENTRY = 0x02014b50;
const LOCAL_HEADER = 0x04034b50;
const STORED = 0;
const DEFLATED = 8;
const FILE_TYPE_MASK = 0o170000;
const REGULAR_FILE = 0o100000;
const UNIX = 3;

export class ZipError extends Error {
  name = "ZipError";
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

export function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) crc = CRC_TABLE[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

// A name that stays where it says: relative, no empty, "." or ".." parts, no
// backslash or control character.
export function isPlainName(name) {
  if (/[\\\u0000-\u001f\u007f]/.test(name)) return false;
  return name
    .split("/")
    .every((part) => part !== "" && part !== "." && part !== "..");
}

function endOfDirectory(bytes) {
  // The record is 22 bytes plus a comment of at most 65535.
  const lowest = Math.max(0, bytes.length - 22 - 0xffff);
  for (let at = bytes.length - 22; at >= lowest; at--)
    if (bytes.readUInt32LE(at) === END_OF_DIRECTORY) return at;
  throw new ZipError("no ZIP end-of-directory record");
}

/** Map of file name to { name, method, offset, compressedSize, size, crc }. */
export function zipIndex(bytes) {
  const end = endOfDirectory(bytes);
  const count = bytes.readUInt16LE(end + 10);
  let at = bytes.readUInt32LE(end + 16);
  const files = new Map();
  for (let i = 0; i < count; i++) {
    if (at + 46 > bytes.length || bytes.readUInt32LE(at) !== DIRECTORY_ENTRY)
      throw new ZipError(`directory entry ${i + 1} is damaged`);
    const flags = bytes.readUInt16LE(at + 8);
    const method = bytes.readUInt16LE(at + 10);
    const crc = bytes.readUInt32LE(at + 16);
    const compressedSize = bytes.readUInt32LE(at + 20);
    const size = bytes.readUInt32LE(at + 24);
    const nameLength = bytes.readUInt16LE(at + 28);
    const extraLength = bytes.readUInt16LE(at + 30);
    const commentLength = bytes.readUInt16LE(at + 32);
    const madeOn = bytes.readUInt8(at + 5);
    const mode = bytes.readUInt32LE(at + 38) >>> 16;
    const header = bytes.readUInt32LE(at + 42);
    const name = bytes.toString("utf8", at + 46, at + 46 + nameLength);
    at += 46 + nameLength + extraLength + commentLength;
    const isLink =
      madeOn === UNIX && mode !== 0 && (mode & FILE_TYPE_MASK) !== REGULAR_FILE;
    const zip64 = [compressedSize, size, header].includes(0xffffffff);
    if (
      name.endsWith("/") ||
      isLink ||
      zip64 ||
      flags & 1 ||
      (method !== STORED && method !== DEFLATED) ||
      !isPlainName(name)
    )
      continue;
    files.set(name, { name, method, crc, compressedSize, size, header });
  }
  return files;
}

/** The bytes of one file of `zipIndex(bytes)`; a ZipError when they do not check out. */
export function zipEntry(bytes, file) {
  const at = file.header;
  if (at + 30 > bytes.length || bytes.readUInt32LE(at) !== LOCAL_HEADER)
    throw new ZipError(`${file.name}: its local header is damaged`);
  const start =
    at + 30 + bytes.readUInt16LE(at + 26) + bytes.readUInt16LE(at + 28);
  const stored = bytes.subarray(start, start + file.compressedSize);
  if (stored.length !== file.compressedSize)
    throw new ZipError(`${file.name}: the archive ends inside it`);
  let content;
  try {
    content =
      file.method === STORED
        ? stored
        : inflateRawSync(stored, { maxOutputLength: Math.max(1, file.size) });
  } catch (error) {
    throw new ZipError(`${file.name}: ${error.message}`);
  }
  if (content.length !== file.size || crc32(content) !== file.crc)
    throw new ZipError(`${file.name}: its content does not match its checksum`);
  return content;
}
