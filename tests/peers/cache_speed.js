// Times the real @actions/cache client's upload (reserve, chunks four at a
// time, commit) and download of one prepared archive, without the tar and
// compression steps around them, against the server ACTIONS_CACHE_URL names.
//   node cache_speed.js upload ARCHIVE KEY      -> "SECONDS <s>" and "LOCATION <url>"
//   node cache_speed.js download URL DEST      -> "SECONDS <s>"
const fs = require('fs');
const client = require('@actions/cache/lib/internal/cacheHttpClient');

async function main() {
  const [op, a, b] = process.argv.slice(2);
  if (op === 'upload') {
    const size = fs.statSync(a).size;
    const started = process.hrtime.bigint();
    const reserved = await client.reserveCache(b, [a], {cacheSize: size});
    if (!reserved.result) throw new Error(`reserve: ${reserved.statusCode}`);
    await client.saveCache(reserved.result.cacheId, a, {});
    console.log(`SECONDS ${Number(process.hrtime.bigint() - started) / 1e9}`);
    const entry = await client.getCacheEntry([b], [a], {});
    console.log(`LOCATION ${entry.archiveLocation}`);
    return;
  }
  if (op === 'download') {
    const started = process.hrtime.bigint();
    await client.downloadCache(a, b, {});
    console.log(`SECONDS ${Number(process.hrtime.bigint() - started) / 1e9}`);
    return;
  }
  throw new Error(`unknown operation ${op}`);
}

main().catch((err) => {
  console.error(String((err && err.stack) || err));
  process.exitCode = 1;
});
