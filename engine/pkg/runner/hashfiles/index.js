// hashFiles for a job's environment, as GitHub computes it: the patterns
// are globs rooted at the working directory (the workspace), matched the
// way GitHub's glob package matches them, and every file they select below
// the workspace is hashed with SHA-256, the digests fed in the order of the
// search into one overall SHA-256. Plain Node, no packages.
//
// What the patterns select:
// - One pattern a line, trimmed; blank lines and lines starting with "#"
//   are skipped; each leading "!" flips the pattern into an exclusion.
// - A relative pattern is rooted at the workspace ("a.txt" is the root's
//   a.txt only); "." may lead, "." and ".." elsewhere are refused.
// - "*" matches any characters of one name, "?" one character, "[...]" one
//   character of a set ("[!...]" one outside it), "\" escapes the next
//   character, and "**" as a whole name matches any number of directories.
//   Names that start with "." are matched like any other.
// - A pattern that matches a directory takes in everything below it; a
//   trailing "/" makes a pattern match directories only.
// - Patterns apply in order: an inclusion adds what it matches, an
//   exclusion takes away what it matches from what the patterns before it
//   selected.
// - The search starts at the literal beginning of each inclusion (its
//   names up to the first one with a wildcard), in the order of the
//   patterns, a start below another's taken once; below each start the
//   names of a directory are visited in byte order, depth first.
//
// Input (environment): "patterns", one pattern per line; "followSymbolicLinks"
// = "true" to follow links to directories while searching.
// Output: the selected files on standard output; on standard error
// "__OUTPUT__", the digest in lower-case hex and "__OUTPUT__" again, or
// "__OUTPUT____OUTPUT__" when no file matched. Exit 0, or 1 after an error.
'use strict';

const crypto = require('crypto');
const fs = require('fs');

const GLOBSTAR = Symbol('globstar');
// What a pattern found in a path: bit 1 a directory, bit 2 a file.
const MATCH_DIRECTORY = 1;
const MATCH_ALL = 3;

// Paths are kept as bytes for the file system: a name that is not UTF-8 is
// a name like any other, and decoding it would name a file that does not
// exist. Matching reads the names as text.
const SEP = Buffer.from('/');

function regExpEscape(s) {
  return s.replace(/[-[\]{}()*+?.,\\^$|#\s]/g, '\\$&');
}

// One name of a pattern: the text itself when it has no wildcard, else a
// regular expression over one name; GLOBSTAR for "**".
function compileSegment(seg) {
  if (seg === '**') return GLOBSTAR;
  let re = '';
  let literal = '';
  let magic = false;
  for (let i = 0; i < seg.length; i++) {
    const c = seg[i];
    if (c === '\\' && i + 1 < seg.length) {
      literal += seg[++i];
      re += regExpEscape(seg[i]);
      continue;
    }
    if (c === '*') {
      // Runs of stars within a name are one star.
      while (seg[i + 1] === '*') i++;
      re += '[^/]*?';
      magic = true;
      continue;
    }
    if (c === '?') {
      re += '[^/]';
      magic = true;
      continue;
    }
    if (c === '[') {
      const set = compileSet(seg, i);
      if (set) {
        re += set.re;
        i = set.end;
        magic = true;
        continue;
      }
    }
    literal += c;
    re += regExpEscape(c);
  }
  if (!magic) return literal;
  // A wildcard never matches an empty name.
  return new RegExp('^(?=.)' + re + '$');
}

// A "[...]" set starting at seg[start]: its expression and the index of its
// "]", or null when it does not close (the "[" is then a character).
function compileSet(seg, start) {
  let i = start + 1;
  let body = '';
  if (seg[i] === '!' || seg[i] === '^') {
    body += '^';
    i++;
  }
  // A "]" right after the opening is one of the set.
  if (seg[i] === ']') {
    body += '\\]';
    i++;
  }
  for (; i < seg.length; i++) {
    const c = seg[i];
    if (c === ']') {
      try {
        new RegExp('[' + body + ']');
      } catch (e) {
        return null;
      }
      return { re: '[' + body + ']', end: i };
    }
    if (c === '\\' && i + 1 < seg.length) {
      body += regExpEscape(seg[++i]);
    } else if (c === '[' || c === '\\') {
      body += '\\' + c;
    } else {
      body += c;
    }
  }
  return null;
}

function segmentMatches(p, f) {
  return typeof p === 'string' ? p === f : p.test(f);
}

// The names of `file` against the names of `pattern`; with `partial`, a
// path that runs out before the pattern matches when the pattern could go
// on below it.
function matchOne(file, pattern, partial) {
  let fi = 0;
  let pi = 0;
  for (; fi < file.length && pi < pattern.length; fi++, pi++) {
    const p = pattern[pi];
    if (p === GLOBSTAR) {
      if (pi + 1 === pattern.length) return true;
      for (let fr = fi; fr < file.length; fr++) {
        if (matchOne(file.slice(fr), pattern.slice(pi + 1), partial)) return true;
      }
      return partial;
    }
    if (!segmentMatches(p, file[fi])) return false;
  }
  if (fi === file.length && pi === pattern.length) return true;
  if (fi === file.length) return partial;
  // The path goes on: only an empty last name (a trailing "/") matches.
  return fi === file.length - 1 && file[fi] === '';
}

function splitPath(p) {
  return p.split(/\/+/);
}

function trimTrailingSlash(p) {
  p = p.replace(/\/\/+/g, '/');
  return p.length > 1 && p.endsWith('/') ? p.slice(0, -1) : p;
}

function dirname(p) {
  p = trimTrailingSlash(p);
  const at = p.lastIndexOf('/');
  if (at < 0) return '.';
  return at === 0 ? '/' : p.slice(0, at);
}

// The names of a path, the root "/" first.
function pathSegments(p) {
  p = trimTrailingSlash(p);
  const names = p.split('/');
  if (names[0] === '') names[0] = '/';
  return names.filter((n, i) => i === 0 || n !== '');
}

function segmentsToPath(segments) {
  let out = segments[0];
  for (let i = 1; i < segments.length; i++) out += (out.endsWith('/') ? '' : '/') + segments[i];
  return out;
}

// A name of a pattern as a plain name, or '' when it holds a wildcard.
function literalOf(seg) {
  let literal = '';
  for (let i = 0; i < seg.length; i++) {
    const c = seg[i];
    if (c === '\\' && i + 1 < seg.length) {
      literal += seg[++i];
      continue;
    }
    if (c === '*' || c === '?') return '';
    if (c === '[' && i + 1 < seg.length) {
      let set = '';
      let closed = -1;
      for (let j = i + 1; j < seg.length; j++) {
        const d = seg[j];
        if (d === '\\' && j + 1 < seg.length) {
          set += seg[++j];
          continue;
        }
        if (d === ']') {
          closed = j;
          break;
        }
        set += d;
      }
      if (closed >= 0) {
        if (set.length > 1) return '';
        if (set) {
          literal += set;
          i = closed;
          continue;
        }
      }
    }
    literal += c;
  }
  return literal;
}

function globEscape(s) {
  return s.replace(/\\/g, '\\\\').replace(/(\[)(?=[^/]+\])/g, '[[]').replace(/\?/g, '[?]').replace(/\*/g, '[*]');
}

class Pattern {
  // From a line of the input, or (negate, implicit, segments) for the
  // "below what it matched" form of another pattern.
  constructor(line, cwd, implicit = false, segments = null) {
    this.negate = false;
    let pattern;
    if (segments) {
      this.negate = line;
      pattern = segmentsToPath(segments);
    } else {
      pattern = line.trim();
      while (pattern.startsWith('!')) {
        this.negate = !this.negate;
        pattern = pattern.slice(1).trim();
      }
      pattern = Pattern.rooted(pattern, cwd);
    }
    this.segments = pathSegments(pattern);
    this.trailingSeparator = pattern.replace(/\/\/+/g, '/').endsWith('/');
    pattern = trimTrailingSlash(pattern);
    let foundGlob = false;
    const search = this.segments.map(literalOf).filter((x) => !foundGlob && !(foundGlob = x === ''));
    this.searchPath = segmentsToPath(search);
    this.implicit = implicit;
    this.names = splitPath(pattern).map(compileSegment);
  }

  static rooted(pattern, cwd) {
    if (!pattern) throw new Error('pattern cannot be empty');
    const literal = pathSegments(pattern).map(literalOf);
    if (!literal.every((x, i) => (x !== '.' || i === 0) && x !== '..')) {
      throw new Error(`Invalid pattern '${pattern}'. Relative pathing '.' and '..' is not allowed.`);
    }
    pattern = pattern.replace(/\/\/+/g, '/');
    if (pattern === '.' || pattern.startsWith('./')) return globEscape(cwd) + pattern.slice(1);
    if (pattern.startsWith('/')) return pattern;
    return (globEscape(cwd).endsWith('/') ? globEscape(cwd) : globEscape(cwd) + '/') + pattern;
  }

  match(itemPath) {
    if (this.segments[this.segments.length - 1] === '**') {
      itemPath = itemPath.replace(/\/\/+/g, '/');
      // "/a/**" matches the directory /a itself, not only what is below it.
      if (!itemPath.endsWith('/') && !this.implicit) itemPath += '/';
    } else {
      itemPath = trimTrailingSlash(itemPath);
    }
    if (matchOne(splitPath(itemPath), this.names, false)) return this.trailingSeparator ? MATCH_DIRECTORY : MATCH_ALL;
    return 0;
  }

  // Whether something below itemPath may match.
  partialMatch(itemPath) {
    itemPath = trimTrailingSlash(itemPath);
    if (itemPath === '/') return true;
    return matchOne(splitPath(itemPath), this.names, true);
  }
}

function readPatterns(cwd) {
  const out = [];
  for (const raw of (process.env.patterns || '').split('\n')) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    const p = new Pattern(line, cwd);
    out.push(p);
    // What a pattern matches takes in everything below it.
    if (p.trailingSeparator || p.segments[p.segments.length - 1] !== '**') {
      out.push(new Pattern(p.negate, cwd, true, p.segments.concat('**')));
    }
  }
  return out;
}

function searchPaths(patterns) {
  const included = patterns.filter((p) => !p.negate);
  const state = new Map(included.map((p) => [p.searchPath, 'candidate']));
  const out = [];
  for (const p of included) {
    if (state.get(p.searchPath) === 'included') continue;
    let ancestor = false;
    for (let key = p.searchPath, parent = dirname(key); parent !== key; key = parent, parent = dirname(key)) {
      if (state.has(parent)) {
        ancestor = true;
        break;
      }
    }
    if (!ancestor) {
      out.push(p.searchPath);
      state.set(p.searchPath, 'included');
    }
  }
  return out;
}

function matchAll(patterns, itemPath) {
  let result = 0;
  for (const p of patterns) {
    if (p.negate) result &= ~p.match(itemPath);
    else result |= p.match(itemPath);
  }
  return result;
}

function joinPath(dir, name) {
  return dir[dir.length - 1] === SEP[0] ? Buffer.concat([dir, name]) : Buffer.concat([dir, SEP, name]);
}

// The stat of a searched path: with links followed, a broken link or a
// cycle of links gives null.
function statOf(item, follow, chain) {
  if (!follow) return fs.lstatSync(item.path);
  let st;
  try {
    st = fs.statSync(item.path);
  } catch (e) {
    if (e.code === 'ENOENT') return null;
    throw e;
  }
  if (st.isDirectory()) {
    const real = fs.realpathSync(item.path, { encoding: 'buffer' }).toString('latin1');
    while (chain.length >= item.level) chain.pop();
    if (chain.includes(real)) return null;
    chain.push(real);
  }
  return st;
}

// Every path the patterns select, in the order of the search.
function* search(patterns, follow) {
  const stack = [];
  for (const start of searchPaths(patterns)) {
    try {
      fs.lstatSync(start);
    } catch (e) {
      if (e.code === 'ENOENT') continue;
      throw e;
    }
    stack.unshift({ path: Buffer.from(start), level: 1 });
  }
  const chain = [];
  while (stack.length) {
    const item = stack.pop();
    const text = item.path.toString('utf8');
    const match = matchAll(patterns, text);
    const partial = !!match || patterns.some((p) => !p.negate && p.partialMatch(text));
    if (!match && !partial) continue;
    const st = statOf(item, follow, chain);
    if (!st) continue;
    if (st.isDirectory()) {
      if (match & MATCH_DIRECTORY) yield item.path;
      else if (!partial) continue;
      const names = fs.readdirSync(item.path, { encoding: 'buffer' });
      names.sort(Buffer.compare);
      for (let i = names.length - 1; i >= 0; i--) stack.push({ path: joinPath(item.path, names[i]), level: item.level + 1 });
    } else if (match & 2) {
      yield item.path;
    }
  }
}

function main() {
  const cwd = process.cwd();
  const under = Buffer.from(cwd.endsWith('/') ? cwd : cwd + '/');
  const patterns = readPatterns(cwd);
  const follow = (process.env.followSymbolicLinks || '') === 'true';
  const hash = crypto.createHash('sha256');
  let count = 0;
  const buf = Buffer.alloc(64 * 1024);
  for (const file of search(patterns, follow)) {
    if (file.length <= under.length || !file.subarray(0, under.length).equals(under)) continue;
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
