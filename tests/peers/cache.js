// Saves or restores a cache with the real @actions/cache client, against
// the server that ACTIONS_CACHE_URL names; the token is ACTIONS_RUNTIME_TOKEN.
// CACHE_CLIENT names another version of the client to use (cache-v4: the
// one that actions/cache@v3 bundles, which leaves its connections open).
//   node cache.js save KEY PATH [CHUNK_BYTES]
//   node cache.js restore KEY PATH [RESTORE_KEY...]
//   node cache.js save-many KEY PATH COUNT [ROUNDS PAUSE]
//     (ROUNDS bursts, PAUSE seconds apart, of COUNT saves at once, as
//     KEY-0, KEY-1, ... in the first and KEY-R-0, KEY-R-1, ... in burst R)
// The last line of output is "RESULT " and a JSON object.
const cache = require(process.env.CACHE_CLIENT || '@actions/cache');

async function main() {
  const [op, key, path, ...rest] = process.argv.slice(2);
  if (op === 'save') {
    const options = rest[0] ? {uploadChunkSize: Number(rest[0]), uploadConcurrency: 4} : undefined;
    return {id: await cache.saveCache([path], key, options)};
  }
  if (op === 'save-many') {
    const [count, rounds = '1', pause = '0'] = rest;
    const ids = [];
    for (let r = 0; r < Number(rounds); r++) {
      if (r > 0) await new Promise((done) => setTimeout(done, Number(pause) * 1000));
      const prefix = r === 0 ? key : `${key}-${r}`;
      const saves = Array.from({length: Number(count)}, (_, i) =>
        cache.saveCache([path], `${prefix}-${i}`).catch((e) => String(e)));
      ids.push(...(await Promise.all(saves)));
    }
    return {ids};
  }
  if (op === 'restore') {
    const hit = await cache.restoreCache([path], key, rest);
    return {hit: hit === undefined ? null : hit};
  }
  throw new Error(`unknown operation ${op}`);
}

main().then(
  (result) => console.log('RESULT ' + JSON.stringify(result)),
  (err) => {
    console.log('RESULT ' + JSON.stringify({error: String((err && err.message) || err)}));
    process.exitCode = 1;
  });
