// A Vellicor instance for the runner's end-to-end tests, on the reference
// Connect server for Node. It serves the ping and runner services under
// /api/actions from a descriptor set of the project's .proto files, and a
// JSON control endpoint under /control that the tests use to queue tasks,
// read what the runner sent and change how the instance answers.
//
// Usage: node instance.js <descriptor set file>; prints "LISTEN <port>".
"use strict";

const fs = require("fs");
const http = require("http");
const { fromBinary, fromJson, toJson, createFileRegistry } = require("@bufbuild/protobuf");
const { FileDescriptorSetSchema } = require("@bufbuild/protobuf/wkt");
const { ConnectError, Code } = require("@connectrpc/connect");
const { connectNodeAdapter } = require("@connectrpc/connect-node");

const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(process.argv[2])));
const msg = (name) => registry.getMessage(name);
const json = (name, m) => toJson(msg(name), m, { registry });
const make = (name, j) => fromJson(msg(name), j, { registry });

const state = {
  registrations: [], // RegisterRequest JSON
  declares: [], // DeclareRequest JSON with the headers
  fetches: [], // { tasksVersion, at }
  logs: {}, // task id -> { rows: [content], noMore, requests }
  states: {}, // task id -> [TaskState JSON]
  outputs: {}, // task id -> { name: value }
  running: {}, // task id -> true while fetched and not finished
  maxRunning: 0,
  queue: [], // Task JSON
  calls: {}, // method -> calls answered by the services
  bareAnswers: 0, // calls answered with conf.httpStatus
  midAnswers: 0, // calls answered in part by conf.midAnswer
  finalFailures: 0, // UpdateLog calls with no_more refused by conf.failFinalForMs
  firstFinalAt: {}, // task id -> when its first UpdateLog call with no_more came
};
const taskExtras = {}; // task id -> { unknownField }
const conf = {
  tasksVersion: 1, // answered with every fetch
  ackLimit: 0, // > 0: acknowledge at most this many rows per UpdateLog call
  cancel: {}, // task id -> answer cancelled
  fail: {}, // method -> { code, count } answered as a Connect error
  httpStatus: 0, // > 0: every call gets this bare HTTP status
  slowMs: 0, // delay of every call
  slow: {}, // method -> delay of its calls
  declareUnimplemented: false,
  ephemeralRefused: false,
  failFinalForMs: 0, // > 0: UpdateLog calls with no_more fail for this long after the first one
  // method -> { mode, count }: the next count calls get part of an answer
  // and then nothing more ("stall") or a cut ("drop"), or a whole 200
  // answer too large to read: 256 MiB of zeros gzip-compressed ("bomb") or
  // 65 MiB as they are ("oversized").
  midAnswer: {},
  holdUntil: {}, // method -> time (ms since the epoch) before which its calls get no answer
  // Keep no texts of rows "line N ...", only their number and whether they
  // came in order (for logs too large to hold), and the other rows by
  // position: logs[id] = { count, noMore, lineNext, lineErrors, others }.
  countRowsOnly: false,
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let bomb = null;
const gzipBomb = () => (bomb ||= require("zlib").gzipSync(Buffer.alloc(256 << 20), { level: 9 }));

async function gate(method) {
  state.calls[method] = (state.calls[method] || 0) + 1;
  if (conf.slowMs > 0) await sleep(conf.slowMs);
  if (conf.slow[method] > 0) await sleep(conf.slow[method]);
  // Read again and again, so that a later setting can end the hold early.
  while ((conf.holdUntil[method] || 0) > Date.now()) await sleep(Math.min(50, conf.holdUntil[method] - Date.now()));
  const f = conf.fail[method];
  if (f && f.count > 0) {
    f.count--;
    throw new ConnectError(f.message || "failed on purpose", Code[f.code] ?? Code.Unavailable);
  }
}

function runningCount() {
  return Object.keys(state.running).length;
}

const runnerService = {
  async register(req) {
    await gate("Register");
    const r = json("runner.v1.RegisterRequest", req);
    state.registrations.push(r);
    if (r.token !== "registration-token") throw new ConnectError("invalid token", Code.PermissionDenied);
    return make("runner.v1.RegisterResponse", {
      runner: {
        id: "42",
        uuid: "runner-uuid-42",
        token: "runner-token-42",
        name: (r.name || "") + "-at-instance",
        labels: r.labels || [],
        ephemeral: conf.ephemeralRefused ? false : !!r.ephemeral,
      },
    });
  },
  async declare(req, ctx) {
    await gate("Declare");
    if (conf.declareUnimplemented) throw new ConnectError("not known", Code.Unimplemented);
    const r = json("runner.v1.DeclareRequest", req);
    r.uuid = ctx.requestHeader.get("x-runner-uuid");
    r.token = ctx.requestHeader.get("x-runner-token");
    state.declares.push(r);
    return make("runner.v1.DeclareResponse", {
      runner: { id: "42", name: "declared-runner", version: r.version || "", labels: r.labels || [] },
    });
  },
  async fetchTask(req) {
    await gate("FetchTask");
    const r = json("runner.v1.FetchTaskRequest", req);
    state.fetches.push({ tasksVersion: Number(r.tasksVersion || 0), at: Date.now() });
    const out = { tasksVersion: String(conf.tasksVersion) };
    const task = state.queue.shift();
    if (task) {
      out.task = task;
      state.running[task.id] = true;
      state.maxRunning = Math.max(state.maxRunning, runningCount());
    }
    const answer = make("runner.v1.FetchTaskResponse", out);
    const extras = (task && taskExtras[task.id]) || {};
    // A field number the schema does not know, as a newer instance may send.
    if (extras.unknownField) answer.task.$unknown = [{ no: 9999, wireType: 0, data: new Uint8Array([1]) }];
    if (extras.padPayloadBytes > 0) {
      const pad = Buffer.alloc(extras.padPayloadBytes, "#");
      pad[pad.length - 1] = 10;
      answer.task.workflowPayload = Buffer.concat([Buffer.from(answer.task.workflowPayload), pad]);
    }
    return answer;
  },
  async updateTask(req) {
    await gate("UpdateTask");
    const r = json("runner.v1.UpdateTaskRequest", req);
    const id = String(r.state?.id || "0");
    (state.states[id] ||= []).push(r.state || {});
    const outs = (state.outputs[id] ||= {});
    Object.assign(outs, r.outputs || {});
    const result = r.state?.result;
    if (result && result !== "RESULT_UNSPECIFIED") delete state.running[id];
    const answer = { sentOutputs: Object.keys(r.outputs || {}) };
    if (conf.cancel[id]) answer.state = { id, result: "RESULT_CANCELLED" };
    return make("runner.v1.UpdateTaskResponse", answer);
  },
  async updateLog(req) {
    await gate("UpdateLog");
    if (conf.countRowsOnly) return countRows(req);
    const r = json("runner.v1.UpdateLogRequest", req);
    const id = String(r.taskId || "0");
    const log = (state.logs[id] ||= { rows: [], noMore: false, requests: [] });
    const index = Number(r.index || 0);
    const rows = r.rows || [];
    log.requests.push({ index, count: rows.length, noMore: !!r.noMore });
    if (r.noMore && conf.failFinalForMs > 0) {
      const first = (state.firstFinalAt[id] ||= Date.now());
      if (Date.now() - first < conf.failFinalForMs) {
        state.finalFailures++;
        throw new ConnectError("down for a while", Code.Unavailable);
      }
    }
    if (index > log.rows.length) throw new ConnectError("rows missing before " + index, Code.InvalidArgument);
    let take = rows.length;
    if (conf.ackLimit > 0) take = Math.min(take, conf.ackLimit);
    for (let i = 0; i < take; i++) log.rows[index + i] = rows[i].content || "";
    const ack = Math.max(log.rows.length, index + take);
    log.rows.length = ack;
    if (r.noMore && ack >= index + rows.length) log.noMore = true;
    return make("runner.v1.UpdateLogResponse", { ackIndex: String(ack) });
  },
};

// UpdateLog for conf.countRowsOnly: the rows' texts are read and dropped.
function countRows(req) {
  const id = String(req.taskId);
  const log = (state.logs[id] ||= { count: 0, noMore: false, lineNext: 0, lineErrors: 0, others: {} });
  const index = Number(req.index);
  if (index > log.count) throw new ConnectError("rows missing before " + index, Code.InvalidArgument);
  for (let i = log.count - index; i < req.rows.length; i++) {
    const m = /^line (\d+) /.exec(req.rows[i].content);
    if (!m) {
      log.others[index + i] = req.rows[i].content;
      continue;
    }
    if (Number(m[1]) === log.lineNext) log.lineNext++;
    else log.lineErrors++;
  }
  log.count = Math.max(log.count, index + req.rows.length);
  if (req.noMore) log.noMore = true;
  return make("runner.v1.UpdateLogResponse", { ackIndex: String(log.count) });
}

const pingService = {
  async ping(req) {
    await gate("Ping");
    const r = json("ping.v1.PingRequest", req);
    return make("ping.v1.PingResponse", { data: "Hello, " + (r.data || "") + "!" });
  },
};

const adapter = connectNodeAdapter({
  requestPathPrefix: "/api/actions",
  routes(router) {
    router.service(registry.getService("runner.v1.RunnerService"), runnerService);
    router.service(registry.getService("ping.v1.PingService"), pingService);
  },
});

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
  });
}

async function control(req, res) {
  const path = req.url.replace(/^\/control/, "");
  const body = req.method === "POST" ? JSON.parse((await readBody(req)) || "{}") : {};
  const reply = (obj) => {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify(obj));
  };
  if (path === "/state") return reply({ ...state, running: runningCount() });
  if (path === "/task") {
    // padPayloadBytes: a YAML comment of that many bytes after the
    // workflow; unknownField: the task carries a field of no known number.
    // The padding is added as the task is fetched, so that the state
    // stays small.
    const { padPayloadBytes, unknownField, ...task } = body;
    // Validates the task by the schema before it is queued.
    json("runner.v1.Task", make("runner.v1.Task", task));
    taskExtras[task.id] = { unknownField: !!unknownField, padPayloadBytes: padPayloadBytes || 0 };
    state.queue.push(task);
    return reply({ queued: state.queue.length });
  }
  if (path === "/config") {
    Object.assign(conf, body);
    // Made before the answer, so that no call waits for it.
    if (Object.values(conf.midAnswer).some((c) => c.mode === "bomb")) gzipBomb();
    return reply(conf);
  }
  res.writeHead(404);
  res.end();
}

const server = http.createServer((req, res) => {
  if (req.url.startsWith("/control/")) {
    control(req, res).catch((e) => {
      res.writeHead(400, { "content-type": "text/plain" });
      res.end(String(e && e.stack ? e.stack : e));
    });
    return;
  }
  const method = (req.url.match(/\/([A-Za-z]+)$/) || [])[1];
  const cut = method && conf.midAnswer[method];
  if (cut && cut.count > 0) {
    cut.count--;
    state.midAnswers++;
    req.resume();
    req.on("end", () => {
      if (cut.mode === "bomb" || cut.mode === "oversized") {
        const body = cut.mode === "bomb" ? gzipBomb() : Buffer.alloc(65 << 20);
        const headers = { "content-type": "application/proto", "content-length": String(body.length) };
        if (cut.mode === "bomb") headers["content-encoding"] = "gzip";
        res.writeHead(200, headers);
        res.end(body);
        return;
      }
      res.writeHead(200, { "content-type": "application/proto", "content-length": "64" });
      res.write(Buffer.from([0x0a, 0x05, 0x08]));
      if (cut.mode === "drop") setTimeout(() => res.socket.destroy(), 50);
    });
    return;
  }
  if (conf.httpStatus > 0) {
    state.bareAnswers++;
    res.writeHead(conf.httpStatus, { "content-type": "text/plain" });
    res.end("answered on purpose");
    return;
  }
  adapter(req, res);
});
server.listen(0, "127.0.0.1", () => {
  process.stdout.write("LISTEN " + server.address().port + "\n");
});
process.on("SIGTERM", () => process.exit(0));
