// A scripted ACP agent adapter for the agent host's tests, built on the official ACP SDK.
//
//   node fake-agent.mjs SCENARIO.json [JOURNAL.jsonl]
//
// The scenario (a JSON object) says how the agent answers each method it handles. A method's
// entry is one reply, or an array of replies used in call order (the last one repeats):
//
//   { "delay_ms": 20,                       wait before anything else
//     "until_file": "/path",                then wait until this file exists (a test's gate)
//     "updates": [ {sessionUpdate params} ],  session/update notifications sent first, in order
//     "requests": [ {"method": "session/request_permission", "params": {...}, "await": true} ],
//                                             requests sent to the host; awaited unless "await"
//                                             is false; every answer is journaled
//     "flood": {"request": {"method": ..., "params": {...}}, "count": 3000}
//                                             then `count` copies of the request, sent at once
//                                             without waiting for their answers (params without
//                                             a sessionId get the prompt's own); every answer is
//                                             journaled as it comes
//     "steps": [ {"update": {params}} | {"request": {"method": ..., "params": ..., "await": ...}}
//                | {"delay_ms": 30} ],
//                                             then these, in order: a recorded turn whose updates
//                                             and requests interleave
//     "paced": {"update": {update}, "count": 2000, "per_second": 200}
//                                             then `count` session/update notifications of the
//                                             prompt's own session carrying `update` (the
//                                             notification's "update" member), sent on a steady
//                                             schedule at that rate
//     "result": {...}                         answer with this result, or
//     "error": {"code": -32000, "message": "...", "data": ...}   answer with this error, or
//     "never": true                           never answer, or
//     "exit": 3                               exit with this code instead of answering }
//
// A reply may instead choose by the prompt's text: {"by_text": [{"contains": "TEXT", "reply": {...}},
// ...], "otherwise": {...}} plays the reply of the first entry whose TEXT occurs in the prompt's
// text blocks, else the "otherwise" reply.
//
// Start-up keys of the scenario (acted on before any message is read):
//
//   "cancel_ends_prompt": true              a `session/cancel` ends every prompt still under way
//                                           with {"stopReason": "cancelled"}; without it the
//                                           notification is only journaled
//
//   "env_journal": ["PATH", "ANTHROPIC_MODEL", ...]   journal {"env": {NAME: value or null}} and
//                                           {"start": {"pid": PID, "args": [arguments after the
//                                           journal]}} first
//   "stderr": [ {"delay_ms": 5, "line": "text"} | {"hex": "6869ff0a"} ]   written to standard
//                                           error in order, each after its delay: "line" with a
//                                           line feed added, "hex" as raw bytes (no line feed)
//   "stderr_every_ms": 50                   afterwards, a line "busy N" every so often
//   "wrapper_pid": true                     with the start entry, also the parent's pid (the
//                                           wrapper's, when started through wrapper.mjs)
//   "stubborn": true                        ignore SIGTERM, SIGINT and SIGHUP (each journaled as
//                                           {"ignored": NAME}) and keep running after the end of
//                                           standard input ({"input_ended": true}): only SIGKILL
//                                           ends it
//   "save_on_term": {"delay_ms": 500, "file": "/path"}   on SIGTERM, save: write "saved" to the
//                                           file after the delay, then exit with 0 (the end of
//                                           standard input meanwhile does not end it sooner)
//
// Methods: initialize, authenticate, session/new, session/load, session/prompt, session/set_mode,
// session/close, _session/steering. A method the scenario leaves out gets a plain successful
// answer.
//
// The journal (JSON Lines, the scenario's "journal" or the second argument) records, in order,
// {"received": LINE, "at_ns": T} for every line read from standard input, byte for byte as text,
// with T its arrival on the monotonic clock in nanoseconds (a decimal string), and
// {"answered": METHOD, "request": PARAMS, "result": R} or {..., "error": E} for every answer the
// host gave to one of the agent's own requests. The SDK does not show the ids it chose, so tests
// find those in the "received" lines.
import fs from "node:fs";
import { StringDecoder } from "node:string_decoder";
import { Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk/unstable";

const scenarioPath = process.argv[2];
if (!scenarioPath) {
  process.stderr.write("usage: fake-agent.mjs SCENARIO.json [JOURNAL.jsonl]\n");
  process.exit(2);
}
const scenario = JSON.parse(fs.readFileSync(scenarioPath, "utf8"));
const journalPath = process.argv[3] ?? scenario.journal ?? null;

function journal(entry) {
  if (journalPath) fs.appendFileSync(journalPath, JSON.stringify(entry) + "\n");
}

const calls = new Map();
function replyFor(method) {
  const planned = scenario[method];
  if (planned === undefined) return null;
  if (!Array.isArray(planned)) return planned;
  const n = calls.get(method) ?? 0;
  calls.set(method, n + 1);
  return planned[Math.min(n, planned.length - 1)] ?? null;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- Start-up: environment journal and standard-error output ----
if (Array.isArray(scenario.env_journal)) {
  const env = {};
  for (const name of scenario.env_journal) env[name] = process.env[name] ?? null;
  journal({ env });
  const start = { pid: process.pid, args: process.argv.slice(4) };
  if (scenario.wrapper_pid) start.ppid = process.ppid;
  journal({ start });
}
if (scenario.stubborn) {
  for (const name of ["SIGTERM", "SIGINT", "SIGHUP"]) process.on(name, () => journal({ ignored: name }));
}
let saving = false;
if (scenario.save_on_term) {
  process.on("SIGTERM", () => {
    saving = true;
    setTimeout(() => {
      fs.writeFileSync(scenario.save_on_term.file, "saved");
      process.exit(0);
    }, scenario.save_on_term.delay_ms ?? 0);
  });
}
const writeStderr = (bytes) => new Promise((resolve) => process.stderr.write(bytes, resolve));
void (async () => {
  for (const entry of scenario.stderr ?? []) {
    if (entry.delay_ms) await sleep(entry.delay_ms);
    if (entry.hex !== undefined) await writeStderr(Buffer.from(entry.hex, "hex"));
    if (entry.line !== undefined) await writeStderr(entry.line + "\n");
  }
  if (scenario.stderr_every_ms) {
    let n = 0;
    setInterval(() => process.stderr.write(`busy ${++n}\n`), scenario.stderr_every_ms);
  }
})();

async function sendRequest(client, req) {
  const entry = { answered: req.method, request: req.params ?? null };
  try {
    entry.result = await client.request(req.method, req.params ?? {});
  } catch (err) {
    entry.error = { code: err.code ?? null, message: String(err.message ?? err), data: err.data ?? null };
  }
  journal(entry);
}

function promptText(params) {
  const blocks = Array.isArray(params?.prompt) ? params.prompt : [];
  return blocks.map((block) => (typeof block?.text === "string" ? block.text : "")).join("\n");
}

function chooseByText(reply, params) {
  if (!Array.isArray(reply.by_text)) return reply;
  const text = promptText(params);
  const found = reply.by_text.find((entry) => text.includes(entry.contains));
  return (found ? found.reply : reply.otherwise) ?? {};
}

async function playPaced(ctx, paced) {
  const started = performance.now();
  const interval = 1000 / (paced.per_second || 1000);
  for (let i = 0; i < (paced.count ?? 0); i++) {
    const due = started + i * interval;
    const wait = due - performance.now();
    if (wait > 0) await sleep(wait);
    await ctx.client.notify("session/update", { sessionId: ctx.params?.sessionId, update: paced.update });
  }
}

function playFlood(ctx, flood) {
  const params = { sessionId: ctx.params?.sessionId, ...(flood.request?.params ?? {}) };
  for (let i = 0; i < (flood.count ?? 0); i++) {
    void sendRequest(ctx.client, { method: flood.request.method, params });
  }
}

async function play(method, ctx, fallback) {
  const reply = chooseByText(replyFor(method) ?? {}, ctx.params);
  if (reply.delay_ms) await sleep(reply.delay_ms);
  if (reply.until_file) while (!fs.existsSync(reply.until_file)) await sleep(10);
  for (const params of reply.updates ?? []) {
    await ctx.client.notify("session/update", params);
  }
  for (const req of reply.requests ?? []) {
    const sent = sendRequest(ctx.client, req);
    if (req.await !== false) await sent;
  }
  if (reply.flood) playFlood(ctx, reply.flood);
  for (const step of reply.steps ?? []) {
    if (step.delay_ms) await sleep(step.delay_ms);
    if (step.update !== undefined) await ctx.client.notify("session/update", step.update);
    if (step.request !== undefined) {
      const sent = sendRequest(ctx.client, step.request);
      if (step.request.await !== false) await sent;
    }
  }
  if (reply.paced) await playPaced(ctx, reply.paced);
  if (reply.exit !== undefined) process.exit(reply.exit);
  if (reply.never) return new Promise(() => {});
  if (reply.error) {
    throw new acp.RequestError(reply.error.code, reply.error.message, reply.error.data);
  }
  return reply.result !== undefined ? reply.result : fallback(ctx.params);
}

// Standard input, copied line by line into the journal before the SDK reads it.
// (The decoder keeps a character split between two chunks until its last byte comes.)
const decoder = new StringDecoder("utf8");
let pending = "";
const input = new ReadableStream({
  start(controller) {
    process.stdin.on("data", (chunk) => {
      pending += decoder.write(chunk);
      let at;
      // Read once per chunk: the chunk's lines arrived together.
      const arrived = String(process.hrtime.bigint());
      while ((at = pending.indexOf("\n")) >= 0) {
        journal({ received: pending.slice(0, at), at_ns: arrived });
        pending = pending.slice(at + 1);
      }
      controller.enqueue(new Uint8Array(chunk));
    });
    process.stdin.on("end", () => {
      pending += decoder.end();
      if (pending) journal({ received: pending });
      controller.close();
    });
  },
});
const output = Writable.toWeb(process.stdout);

let sessions = 0;
// The prompts under way that a `session/cancel` ends (with "cancel_ends_prompt").
let cancelWaiters = [];
const app = acp
  .agent({ name: "veltrane-fake-agent" })
  .onRequest("initialize", (ctx) =>
    play("initialize", ctx, () => ({
      protocolVersion: 1,
      agentCapabilities: { loadSession: true, mcpCapabilities: { http: true, sse: false } },
      authMethods: [],
    })))
  .onRequest("session/new", (ctx) => play("session/new", ctx, () => ({ sessionId: `sess-${++sessions}` })))
  .onRequest("session/load", (ctx) => play("session/load", ctx, () => ({})))
  .onRequest("session/prompt", (ctx) => {
    const answer = play("session/prompt", ctx, () => ({ stopReason: "end_turn" }));
    if (!scenario.cancel_ends_prompt) return answer;
    const cancelled = new Promise((resolve) => cancelWaiters.push(() => resolve({ stopReason: "cancelled" })));
    return Promise.race([answer, cancelled]);
  })
  .onRequest("session/set_mode", (ctx) => play("session/set_mode", ctx, () => ({})))
  .onRequest("session/close", (ctx) => play("session/close", ctx, () => ({})))
  .onRequest("authenticate", (ctx) => play("authenticate", ctx, () => ({})))
  .onRequest("_session/steering", (params) => params, (ctx) => play("_session/steering", ctx, () => ({})))
  .onNotification("session/cancel", () => {
    const waiting = cancelWaiters;
    cancelWaiters = [];
    for (const wake of waiting) wake();
  });

const connection = app.connect(acp.ndJsonStream(output, input));
await connection.closed;
if (scenario.stubborn) {
  journal({ input_ended: true });
  setInterval(() => {}, 60_000);
} else if (!saving) {
  process.exit(0);
}
