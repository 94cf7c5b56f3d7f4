// hashFiles for a job's environment: the SHA-256 digest of every file
// below the working directory that the patterns select, in lexical walk
// order, fed into one overall SHA-256 (as GitHub computes it). The
// patterns work as the lines of a gitignore file select ignored files:
// the last matching pattern decides, "!" deselects, and a selected
// directory takes in everything below it. Plain Node, no packages.
//
// Input (environment): "patterns", one pattern per line; "followSymbolicLinks"
// = "true" to walk into linked directories.
// Output: progress on standard output; on standard error "__OUTPUT__",
// the digest in lower-case hex and "__OUTPUT__" again, or
// "__OUTPUT____OUTPUT__" when no file matched. Exit 0, or 1 after an error.
'use strict';

const crypto = require('crypto');
const fs = require('fs');

const MATCH = 0;
const NOMATCH = 1;
const ABORT_ALL = 2;
const ABORT_TO_STARSTAR = 3;

const SLASH = 0x2f;
const SEP = Buffer.from('/');
const STAR = 0x2a;
const POSIX = {
  alnum: (c) => isAlpha(c) || isDigit(c),
  alpha: (c) => isAlpha(c),
  blank: (c) => c === 0x20 || c === 0x09,
  cntrl: (c) => c < 0x20 || c === 0x7f,
  digit: (c) => isDigit(c),
  graph: (c) => c > 0x20 && c < 0x7f,
  lower: (c) => c >= 0x61 && c <= 0x7a,
  print: (c) => c >= 0x20 && c < 0x7f,
  punct: (c) => c > 0x20 && c < 0x7f && !isAlpha(c) && !isDigit(c),
  space: (c) => c === 0x20 || (c >= 0x09 && c <= 0x0d),
  upper: (c) => c >= 0x41 && c <= 0x5a,
  xdigit: (c) => isDigit(c) || (c >= 0x41 && c <= 0x46) || (c >= 0x61 && c <= 0x66),
};

function isAlpha(c) {
  return (c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a);
}

function isDigit(c) {
  return c >= 0x30 && c <= 0x39;
}

function indexOfByte(buf, byte, from) {
  for (let i = from; i < buf.length; i++) if (buf[i] === byte) return i;
  return -1;
}

// A bracket class at p[pi] ("[" already consumed); returns [result, new pi]
// where result is MATCH, NOMATCH or ABORT_ALL.
function matchClass(p, pi, tc) {
  if (pi >= p.length) return [ABORT_ALL, pi];
  let pc = p[pi];
  let negated = false;
  if (pc === 0x21 || pc === 0x5e) {
    negated = true;
    if (++pi >= p.length) return [ABORT_ALL, pi];
    pc = p[pi];
  }
  let prev = 0;
  let matched = false;
  for (;;) {
    if (pc === 0x5c) {
      if (++pi >= p.length) return [ABORT_ALL, pi];
      pc = p[pi];
      if (tc === pc) matched = true;
    } else if (pc === 0x2d && prev && pi + 1 < p.length && p[pi + 1] !== 0x5d) {
      pc = p[++pi];
      if (pc === 0x5c) {
        if (++pi >= p.length) return [ABORT_ALL, pi];
        pc = p[pi];
      }
      if (tc <= pc && tc >= prev) matched = true;
      pc = 0;
    } else if (pc === 0x5b && pi + 1 < p.length && p[pi + 1] === 0x3a) {
      const close = indexOfByte(p, 0x5d, pi + 2);
      if (close < 0) return [ABORT_ALL, pi];
      if (close === pi + 2 || p[close - 1] !== 0x3a) {
        if (tc === 0x5b) matched = true;
      } else {
        const name = p.subarray(pi + 2, close - 1).toString('latin1');
        if (!Object.prototype.hasOwnProperty.call(POSIX, name)) return [ABORT_ALL, pi];
        if (POSIX[name](tc)) matched = true;
        pi = close;
        pc = 0;
      }
    } else if (tc === pc) {
      matched = true;
    }
    prev = pc;
    if (++pi >= p.length) return [ABORT_ALL, pi];
    pc = p[pi];
    if (pc === 0x5d) break;
  }
  if (matched === negated || tc === SLASH) return [NOMATCH, pi];
  return [MATCH, pi];
}

// A "*" or "**" at p[pi]; t from ti.
function matchStar(p, pi, t, ti) {
  let matchSlash = false;
  const first = pi;
  if (pi + 1 < p.length && p[pi + 1] === STAR) {
    while (pi + 1 < p.length && p[pi + 1] === STAR) pi++;
    const next = pi + 1;
    if ((first === 0 || p[first - 1] === SLASH) && (next === p.length || p[next] === SLASH)) {
      if (next < p.length && dowild(p.subarray(next + 1), t.subarray(ti)) === MATCH) return MATCH;
      matchSlash = true;
    }
  }
  const next = pi + 1;
  if (next === p.length) {
    if (!matchSlash && indexOfByte(t, SLASH, ti) >= 0) return ABORT_TO_STARSTAR;
    return MATCH;
  }
  if (!matchSlash && p[next] === SLASH) {
    const slash = indexOfByte(t, SLASH, ti);
    if (slash < 0) return ABORT_ALL;
    return dowild(p.subarray(next), t.subarray(slash));
  }
  for (; ti < t.length; ti++) {
    const m = dowild(p.subarray(next), t.subarray(ti));
    if (m !== NOMATCH) {
      if (!matchSlash || m !== ABORT_TO_STARSTAR) return m;
    } else if (!matchSlash && t[ti] === SLASH) {
      return ABORT_TO_STARSTAR;
    }
  }
  return ABORT_ALL;
}

// git's wildmatch with path names: "*", "?" and classes never match "/",
// "**" between slashes matches whole directories.
function dowild(p, t) {
  let ti = 0;
  for (let pi = 0; pi < p.length; pi++) {
    let pc = p[pi];
    if (ti >= t.length && pc !== STAR) return ABORT_ALL;
    const tc = ti < t.length ? t[ti] : 0;
    if (pc === STAR) return matchStar(p, pi, t, ti);
    if (pc === 0x3f) {
      if (tc === SLASH) return NOMATCH;
      ti++;
      continue;
    }
    if (pc === 0x5b) {
      const [r, npi] = matchClass(p, pi + 1, tc);
      if (r !== MATCH) return r;
      pi = npi;
      ti++;
      continue;
    }
    if (pc === 0x5c) {
      if (++pi >= p.length) return ABORT_ALL;
      pc = p[pi];
    }
    if (tc !== pc) return NOMATCH;
    ti++;
  }
  return ti >= t.length ? MATCH : NOMATCH;
}

// One gitignore line; null for blank lines and comments.
function parsePattern(line) {
  if (line.endsWith('\r')) line = line.slice(0, -1);
  if (line === '' || line[0] === '#') return null;
  let end = line.length;
  let lastSpace = -1;
  for (let i = 0; i < end; i++) {
    if (line[i] === ' ') {
      if (lastSpace < 0) lastSpace = i;
      continue;
    }
    lastSpace = -1;
    if (line[i] === '\\' && i + 1 < end) i++;
  }
  if (lastSpace >= 0) line = line.slice(0, lastSpace);
  if (line === '') return null;
  const p = { negated: false, dirOnly: false, anchored: false, pattern: null };
  if (line[0] === '!') {
    p.negated = true;
    line = line.slice(1);
  }
  if (line.endsWith('/')) {
    p.dirOnly = true;
    line = line.slice(0, -1);
  }
  if (line.includes('/')) {
    p.anchored = true;
    if (line[0] === '/') line = line.slice(1);
  }
  if (line === '') return null;
  p.pattern = Buffer.from(line, 'utf8');
  return p;
}

// 1 selected, -1 deselected, 0 no pattern matched.
function judge(patterns, parts, isDir) {
  for (let i = patterns.length - 1; i >= 0; i--) {
    const p = patterns[i];
    if (p.dirOnly && !isDir) continue;
    const text = p.anchored ? Buffer.concat(joinParts(parts)) : parts[parts.length - 1];
    if (dowild(p.pattern, text) === MATCH) return p.negated ? -1 : 1;
  }
  return 0;
}

function joinParts(parts) {
  const out = [];
  parts.forEach((part, i) => {
    if (i) out.push(SEP);
    out.push(part);
  });
  return out;
}

function selected(patterns, parts) {
  for (let n = 1; n < parts.length; n++) {
    if (judge(patterns, parts.slice(0, n), true) === 1) return true;
  }
  return judge(patterns, parts, false) === 1;
}

function readPatterns() {
  const out = [];
  for (let line of (process.env.patterns || '').split('\n')) {
    line = line.trim();
    if (line === '' || line.startsWith('#')) continue;
    if (line.startsWith('./')) line = line.slice(2);
    else if (line.startsWith('!./')) line = '!' + line.slice(3);
    const p = parsePattern(line);
    if (p) out.push(p);
  }
  return out;
}

// Paths are kept as bytes: a name that is not UTF-8 is a name like any
// other, and decoding it would name a file that does not exist.
function joinPath(dir, name) {
  return dir[dir.length - 1] === SLASH ? Buffer.concat([dir, name]) : Buffer.concat([dir, SEP, name]);
}

function within(root, real) {
  if (real.equals(root)) return true;
  const base = root[root.length - 1] === SLASH ? root : Buffer.concat([root, SEP]);
  return real.length > base.length && real.subarray(0, base.length).equals(base);
}

// The selected files below dir, in byte order of their names at each level.
function walk(root, dir, parts, patterns, follow, seen, out) {
  const names = fs.readdirSync(dir, { encoding: 'buffer' });
  names.sort(Buffer.compare);
  for (const name of names) {
    const full = joinPath(dir, name);
    const lst = fs.lstatSync(full);
    let isDir = lst.isDirectory();
    if (!isDir && lst.isSymbolicLink() && follow) {
      try {
        isDir = fs.statSync(full).isDirectory();
      } catch (e) {
        isDir = false;
      }
    }
    parts.push(name);
    if (isDir) {
      const real = fs.realpathSync(full, { encoding: 'buffer' });
      if (within(root, real)) {
        const key = real.toString('latin1');
        if (!seen.has(key)) {
          seen.add(key);
          walk(root, full, parts, patterns, follow, seen, out);
        }
      }
    } else if (selected(patterns, parts)) {
      out.push(full);
    }
    parts.pop();
  }
}

function main() {
  const root = fs.realpathSync(process.cwd(), { encoding: 'buffer' });
  const patterns = readPatterns();
  const follow = (process.env.followSymbolicLinks || '') === 'true';
  const files = [];
  walk(root, root, [], patterns, follow, new Set([root.toString('latin1')]), files);
  const hash = crypto.createHash('sha256');
  let count = 0;
  const buf = Buffer.alloc(64 * 1024);
  for (const file of files) {
    if (fs.statSync(file).isDirectory()) continue;
    const each = crypto.createHash('sha256');
    const fd = fs.openSync(file, 'r');
    try {
      for (let n; (n = fs.readSync(fd, buf, 0, buf.length, null)) > 0;) each.update(buf.subarray(0, n));
    } finally {
      fs.closeSync(fd);
    }
    hash.update(each.digest());
    count++;
    process.stdout.write(Buffer.concat([file, Buffer.from('\n')]));
  }
  process.stdout.write(`Found ${count} files to hash.\n`);
  process.stderr.write(count ? `__OUTPUT__${hash.digest('hex')}__OUTPUT__` : '__OUTPUT____OUTPUT__');
}

try {
  main();
  process.exitCode = 0;
} catch (e) {
  process.stderr.write(`${e && e.message ? e.message : e}\n`);
  process.exitCode = 1;
}
