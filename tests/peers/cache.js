// Saves or restores a cache with the real @actions/cache client, against
// the server that ACTIONS_CACHE_URL names; the token is ACTIONS_RUNTIME_TOKEN.
//   node cache.js save KEY PATH [CHUNK_BYTES]
//   node cache.js restore KEY PATH [RESTORE_KEY...]
//   node cache.js save-many KEY PATH COUNT   (COUNT saves at once, as KEY-0, KEY-1, ...)
// The last line of output is "RESULT " and a JSON object.
const cache = require('@actions/cache');

async function main() {
  const [op, key, path, ...rest] = process.argv.slice(2);
  if (op === 'save') {
    const options = rest[0] ? {uploadChunkSize: Number(rest[0]), uploadConcurrency: 4} : undefined;
    return {id: await cache.saveCache([path], key, options)};
  }
  if (op === 'save-many') {
    const saves = Array.from({length: Number(rest[0])}, (_, i) =>
      cache.saveCache([path], `${key}-${i}`).catch((e) => String(e)));
    return {ids: await Promise.all(saves)};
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
