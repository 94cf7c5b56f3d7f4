// Uploads or downloads artifacts with the real @actions/artifact client,
// against the server that ACTIONS_RUNTIME_URL names; the token is
// ACTIONS_RUNTIME_TOKEN, the run GITHUB_RUN_ID.
//   node artifact.js upload NAME ROOT FILE...
//   node artifact.js download NAME DEST
//   node artifact.js download-all DEST
// The last line of output is "RESULT " and a JSON object.
const artifact = require('@actions/artifact');

async function main() {
  const client = artifact.create();
  const [op, ...args] = process.argv.slice(2);
  if (op === 'upload') {
    const [name, root, ...files] = args;
    const r = await client.uploadArtifact(name, files, root, {continueOnError: false});
    return {name: r.artifactName, size: r.size, failed: r.failedItems};
  }
  if (op === 'download') {
    const r = await client.downloadArtifact(args[0], args[1], {createArtifactFolder: false});
    return {name: r.artifactName, path: r.downloadPath};
  }
  if (op === 'download-all') {
    const r = await client.downloadAllArtifacts(args[0]);
    return {names: r.map((a) => a.artifactName)};
  }
  throw new Error(`unknown operation ${op}`);
}

main().then(
  (result) => console.log('RESULT ' + JSON.stringify(result)),
  (err) => {
    console.log('RESULT ' + JSON.stringify({error: String((err && err.message) || err)}));
    process.exitCode = 1;
  });
