// Times the real @actions/cache client's upload (reserve, chunks four at a
// time, commit) and download of one prepared archive, without the tar and
// compression steps around them, against the server ACTIONS_CACHE_URL names.
//   node cache_speed.js upload ARCHIVE KEY      -> "SECONDS <s>", "MAIN_CPU <s>" and "LOCATION <url>"
//   node cache_speed.js download URL DEST      -> "SECONDS <s>"
const fs = require('fs');
const client = require('@actions/cache/lib/internal/cacheHttpClient');

// The processor time of this process's main thread (the one running the
// client's JavaScript), in seconds; the thread pool's file reads are not in it.
function mainThreadSeconds() {
  const stat = fs.readFileSync(`/proc/self/task/${process.pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in clock ticks
}

async function main() {
  const [op, a, b] = process.argv.slice(2);
  if (op === 'upload') {
    const size = fs.statSync(a).size;
    const started = process.hrtime.bigint();
    const cpuStarted = mainThreadSeconds();
    const reserved = await client.reserveCache(b, [a], {cacheSize: size});
    if (!reserved.result) throw new Error(`reserve: ${reserved.statusCode}`);
    await client.saveCache(reserved.result.cacheId, a, {});
    console.log(`SECONDS ${Number(process.hrtime.bigint() - started) / 1e9}`);
    console.log(`MAIN_CPU ${mainThreadSeconds() - cpuStarted}`);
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
