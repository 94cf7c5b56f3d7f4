// Strangers to a server: connections that carry no token, of one kind,
// kept up until the process is ended (SIGTERM) or the file STOP appears,
// when it prints "STRANGERS {json}" with the answers they got and the
// connections they made.
//   node strangers.js PORT[,PORT...] KIND COUNT [STOP]
// Kinds, each COUNT connections spread over the ports on 127.0.0.1:
//   kept    sends "GET /" every 900 ms on its connection, connecting again
//           when it was closed;
//   busy    sends "GET /" again as soon as its answer or the close came;
//   silent  connects and sends nothing, connecting again when closed;
// and against a cache server, each connecting again when closed:
//   slow-body    a reservation with a body of 1,000,000 bytes sent at
//                70 kB/s;
//   header-only  the same header, then a byte of the body a second;
//   expect       an upload's header with "Expect: 100-continue", and never
//                a body;
//   no-body      a reservation's header announcing its body, and never the
//                body;
//   held-download  "GET STRANGER_PATH" (an archive's location), never
//                reading the answer, as a client that holds its downloads.
// These carry the token in STRANGER_TOKEN, when it is set, as a task other
// than the client's would.
// They connect from the loopback address in STRANGER_FROM when it is set
// (say 127.0.0.2), as a machine other than the client's would; with
// STRANGER_FROM_MANY set, each from an address of its own, 127.0.0.2 and
// on (127.0.1.245 is the 500th).
const net = require('net');

const fs = require('fs');

const [ports, kind, count, stopFile] = process.argv.slice(2);
const targets = ports.split(',').map(Number);
const request = 'GET / HTTP/1.1\r\nHost: stranger\r\n\r\n';
const auth = process.env.STRANGER_TOKEN ? `Authorization: Bearer ${process.env.STRANGER_TOKEN}\r\n` : '';
const bodyHead = (expect) => 'POST /_apis/artifactcache/caches HTTP/1.1\r\nHost: stranger\r\n' + auth +
  'Content-Type: application/json\r\nContent-Length: 1000000\r\n' + (expect ? 'Expect: 100-continue\r\n' : '') + '\r\n';
const bodyKinds = {'slow-body': [100, 7000], 'header-only': [1000, 1], 'expect': [0, 0], 'no-body': [0, 0]};
const stats = {kind, answers: 0, connections: 0, errors: 0};
let stopping = false;

function fromAddress(i) {
  if (process.env.STRANGER_FROM_MANY) return `127.0.${Math.floor((i + 2) / 256)}.${(i + 2) % 256}`;
  return process.env.STRANGER_FROM;
}

function stranger(port, i) {
  let socket = null;
  const from = fromAddress(i);
  const connect = (onOpen) => {
    stats.connections++;
    const where = {port, host: '127.0.0.1'};
    if (from) where.localAddress = from;
    const s = net.connect(where, () => onOpen && onOpen(s));
    s.on('data', (data) => {
      const text = data.toString('latin1');
      stats.answers += (text.match(/HTTP\/1\.1 /g) || []).length;
      if (kind === 'busy' && !/\r\nConnection: close\r\n/i.test(text)) s.write(request);
    });
    s.on('error', () => stats.errors++);
    s.on('close', () => {
      if (socket === s) socket = null;
      if (stopping) return;
      if (kind === 'busy') socket = connect((t) => t.write(request));
      if (kind === 'silent') socket = connect();
    });
    return s;
  };
  if (kind in bodyKinds) {
    const [every, bytes] = bodyKinds[kind];
    const open = () => {
      const s = connect((t) => {
        t.write(bodyHead(kind === 'expect'));
        if (!every) return;
        let sent = 0;
        const timer = setInterval(() => {
          if (t.destroyed || sent >= 1000000) return clearInterval(timer);
          const n = Math.min(bytes, 1000000 - sent);
          t.write(' '.repeat(n));
          sent += n;
        }, every);
        t.on('close', () => clearInterval(timer));
      });
      s.on('close', () => !stopping && open());
    };
    open();
  } else if (kind === 'held-download') {
    const open = () => {
      const s = connect((t) => {
        t.write(`GET ${process.env.STRANGER_PATH} HTTP/1.1\r\nHost: stranger\r\n\r\n`);
        t.pause();
      });
      s.on('close', () => !stopping && open());
    };
    open();
    // A paused socket alone does not keep node running.
    setInterval(() => {}, 1000);
  } else if (kind === 'kept') {
    setInterval(() => {
      if (socket && !socket.destroyed && socket.writable) socket.write(request);
      else socket = connect((t) => t.write(request));
    }, 900);
  } else {
    socket = connect(kind === 'busy' ? (t) => t.write(request) : undefined);
  }
}

for (let i = 0; i < Number(count); i++) stranger(targets[i % targets.length], i);
function stop() {
  stopping = true;
  console.log('STRANGERS ' + JSON.stringify(stats));
  process.exit(0);
}
process.on('SIGTERM', stop);
if (stopFile) setInterval(() => fs.existsSync(stopFile) && stop(), 100);
