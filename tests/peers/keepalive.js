// Sends COUNT requests to URL with node's own default agent, pausing PAUSE
// seconds between them, as an action does between its calls; the token is
// ACTIONS_RUNTIME_TOKEN.
//   node keepalive.js URL PAUSE [COUNT]
// The last line of output is "RESULT " and a JSON object: for each request
// its status (or error), whether it went on a reused connection, and the
// answer's Keep-Alive header.
const http = require('http');

const [url, pause, count = '3'] = process.argv.slice(2);

function get() {
  return new Promise((resolve) => {
    const req = http.get(url, {headers: {authorization: 'Bearer ' + process.env.ACTIONS_RUNTIME_TOKEN}}, (res) => {
      res.resume();
      res.on('end', () => resolve({status: res.statusCode, reused: req.reusedSocket,
                                   keepAlive: res.headers['keep-alive'] || null}));
    });
    req.on('error', (e) => resolve({status: e.message, reused: req.reusedSocket, keepAlive: null}));
  });
}

async function main() {
  const results = [];
  for (let i = 0; i < Number(count); i++) {
    if (i > 0) await new Promise((r) => setTimeout(r, Number(pause) * 1000));
    results.push(await get());
  }
  console.log('RESULT ' + JSON.stringify({results}));
}

main();
