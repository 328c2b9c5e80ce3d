// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
'use strict';
// Stand-in Mastodon server for the test suite: scripted HTTPS (h2 and
// http/1.1) and plain http endpoints, TLS endpoints that fail verification
// for one reason each, a port that never finishes a TLS handshake, a CONNECT
// proxy, and a control endpoint through which tests script the answers and
// read back what arrived. Node's own modules only.
//
//   node server.js [--cleanup] DIR
//
// Makes the certificates in DIR with make-certs.sh (unless DIR already holds
// them), listens on ephemeral ports of 127.0.0.1 (main6: ::1) only, prints
// one JSON line
//   {"ports": {"main": N, ...}, "dir": DIR, "ca": DIR/ca.pem, "certdir": DIR/certdir}
// and runs until its stdin closes or it gets SIGTERM, SIGINT or SIGHUP. With
// --cleanup it removes DIR on the way out, so a crashed test binary leaves
// nothing behind.
//
// Ports
//   main      TLS, ALPN h2 and http/1.1, leaf + intermediate (chain.pem)
//   h1        TLS, ALPN http/1.1 only, same chain
//   plain     http/1.1 without TLS
//   direct    like main, with a leaf signed by the root itself
//   main6     like main, on ::1 (only where the machine has it); the same
//             port of 127.0.0.1 is held too, so that no other stand-in can
//             have it there and reach this one through "localhost"
//   expired notyet wronghost nosan selfsigned unknownca
//             like main, each with a certificate that fails verification
//   tlsstall  accepts TCP and never says a word
//   hello     reads the TLS ClientHello, records the versions it offers
//             (GET /hellos), and drops the connection
//   tlsdrop   TLS (http/1.1, good chain), then drops the connection at the
//             first byte of the request, with the rest of it unread
//   proxy     http proxy (below)
//   proxytls  the same proxy over TLS, with the good chain (an https://
//             proxy); proxyexpired, proxywronghost and proxyunknownca serve
//             the chains of expired, wronghost and unknownca instead
//   control   plain http (below)
//
// Answers. Every request on an origin port (all of the above but tlsstall,
// proxy and control) is recorded once its body has arrived, then answered
// with the next entry of one shared FIFO queue; an empty queue answers 599
// "no scripted answer", so a missing script shows. An entry:
//   status        required; the status code
//   statusText    reason phrase over http/1.1 (any text Node will send)
//   headers       [[name, value], ...], order kept, names may repeat (over
//                 h2 Node refuses repeats of single-value fields such as
//                 content-type or location: the answer becomes a 599 saying
//                 so; connection-specific fields are left out there)
//   body | bodyBase64
//   gzip          compress the body and add content-encoding: gzip
//   chunks        [{data | dataBase64, delayMs}], written one by one; with
//                 gzip the compressed bytes are split into as many pieces
//   contentLength declare this length, true or not. Otherwise the length of
//                 the body is declared, except with chunks, stall, endless,
//                 cut or h2 (then no length: chunked over http/1.1)
//   delayHeadMs   wait before the head
//   stall         "head": never answer; "body": head and body, then nothing,
//                 the message never ends, the connection stays open
//   endless       after the body, write this text every ~10 ms until the
//                 client goes away
//   cut           "head": over http/1.1 a status line and half the header
//                 fields, then the connection ends; over h2 the connection
//                 is dropped before any head. "body": head and body, then
//                 the connection is dropped without ending the message
//   raw | rawBase64  http/1.1 only: these bytes on the socket instead of an
//                 answer, then the connection ends (raw is sent as UTF-8);
//                 with stall (any value) it stays open and silent instead
//   fill          after the body, this many blanks, made as the client takes
//                 them so that nothing of that size is ever held; with gzip
//                 they are compressed as they are made (a gzip bomb). No
//                 length is declared
//   h2            "rst": head and body, then RST_STREAM (INTERNAL_ERROR);
//                 "goaway": head and body, then GOAWAY and the connection
//                 drops
//   bigHeaders    add x-filler-N fields until the head has about N bytes
//
// Recorded request: {port, protocol ("h2" | "http/1.1"), method, path (the
// raw target), authority (:authority or Host), headers ([[lower-case name,
// value], ...] in arrival order, no pseudo-headers), body (UTF-8 text),
// bodyBase64, sni (the TLS server name, or null), connection (a number for
// the connection it came on: the same for every request of one connection,
// never again for another; null when that is gone), resumed (whether that
// connection's TLS session was resumed from an earlier one; null without
// TLS or when the connection is gone)}.
//
// ClientHello, as recorded on the hello port: {legacyVersion, versions
// (supported_versions, in the order offered; empty when absent)}, each as
// four lower-case hex digits ("0303" for TLS 1.2), or {error} for a first
// record that is not a ClientHello.
//
// Proxy. CONNECT host:port opens a TCP tunnel: 127.0.0.1, localhost and ::1
// go to that port; any other name goes to the port that the host map names,
// else to main (whose certificate covers mastodon.social, stand-in.test and
// other.test), so nothing ever leaves the machine. Absolute-form http
// requests ("POST http://host/path HTTP/1.1") are forwarded likewise, with
// plain in place of main. Each proxy request pops the next proxy script
// entry, if any: {"connect": 200} tunnels as usual, {"connect": N,
// "statusText", "headers", "body"} answers N and ends the connection,
// {"connect": "close"} drops it unanswered, {"connect": "stall"} never
// answers. Every proxy request is recorded as {method, target, httpVersion,
// headers, routedTo (port name)}.
//
// Control (JSON in and out, 200 on success, 400 with {"error"} otherwise)
//   POST /script          append an array of answers to the queue
//   GET  /requests        the origin requests recorded since the last reset
//   POST /reset           empty the queue, the records, the proxy script,
//                         its map and its records
//   POST /proxy           [entries] or {"script": [entries], "map": {host: port name}}
//   GET  /proxy-requests  the proxy requests recorded since the last reset
//   GET  /hellos          the ClientHellos recorded since the last reset
//   GET  /ports           the port map

const childProcess = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const http2 = require('node:http2');
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');
const tls = require('node:tls');
const util = require('node:util');
const zlib = require('node:zlib');

const LOOPBACK = '127.0.0.1';
const {
  NGHTTP2_INTERNAL_ERROR,
} = http2.constants;

function log(...args) {
  process.stderr.write(`standin: ${util.format(...args)}\n`);
}

// ---------------------------------------------------------------- arguments

const argv = process.argv.slice(2);
const cleanup = argv.includes('--cleanup');
const positional = argv.filter((a) => !a.startsWith('--'));
if (positional.length !== 1) {
  log('usage: node server.js [--cleanup] DIR');
  process.exit(2);
}
const dir = path.resolve(positional[0]);

let exiting = false;
function shutdown(status = 0) {
  if (exiting) return;
  exiting = true;
  if (cleanup) {
    try {
      fs.rmSync(dir, {recursive: true, force: true});
    } catch (e) {
      log(`cannot remove ${dir}: ${e.message}`);
    }
  }
  process.exit(status);
}
// The test process holds the other end of stdin: when it goes, for whatever
// reason, so does the server.
process.stdin.on('end', () => shutdown());
process.stdin.on('close', () => shutdown());
process.stdin.on('error', () => shutdown());
process.stdin.resume();
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(signal, () => shutdown());
// A fault in one exchange must not take the remaining tests down with it;
// it is logged where the test output shows it.
process.on('uncaughtException', (e) => log('uncaught:', e));

if (!fs.existsSync(path.join(dir, 'chain.pem'))) {
  try {
    childProcess.execFileSync('bash', [path.join(__dirname, 'make-certs.sh'), dir],
                              {stdio: ['ignore', 2, 2]});
  } catch (e) {
    log(`make-certs.sh failed: ${e.message}`);
    shutdown(1);
  }
}
const file = (name) => fs.readFileSync(path.join(dir, name));
const leafKey = file('leaf.key');

// ------------------------------------------------------------------- state

const state = {
  answers: [],        // scripted answers, popped by every request on the origin ports
  requests: [],       // what arrived there since the last reset
  proxyAnswers: [],   // scripted proxy behaviour, popped by every proxy request
  proxyMap: {},       // host name -> port name, for CONNECT to non-loopback names
  proxyRequests: [],
  hellos: [],         // ClientHellos read on the hello port
};
const ports = {};

function reset() {
  state.answers = [];
  state.requests = [];
  state.proxyAnswers = [];
  state.proxyMap = {};
  state.proxyRequests = [];
  state.hellos = [];
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Node keeps header text as latin1 strings; tests think in UTF-8.
const toWire = (s) => Buffer.from(String(s), 'utf8').toString('latin1');
const fromWire = (s) => Buffer.from(String(s), 'latin1').toString('utf8');

function headerPairs(rawHeaders, skipPseudo) {
  const pairs = [];
  for (let i = 0; i + 1 < rawHeaders.length; i += 2) {
    const name = rawHeaders[i].toLowerCase();
    if (skipPseudo && name.startsWith(':')) continue;
    pairs.push([name, fromWire(rawHeaders[i + 1])]);
  }
  return pairs;
}

// ------------------------------------------------------------ origin ports

// Numbers for connections, as record() hands them out.
const connectionNumbers = new WeakMap();
let lastConnectionNumber = 0;

function connectionNumber(socket) {
  if (!socket) return null;
  if (!connectionNumbers.has(socket)) connectionNumbers.set(socket, ++lastConnectionNumber);
  return connectionNumbers.get(socket);
}

function record(portName, req, body) {
  const h2 = req.httpVersionMajor === 2;
  // A stream whose session has already closed has no socket left to ask.
  const socket = h2 ? req.stream?.session?.socket : req.socket;
  const entry = {
    port: portName,
    protocol: h2 ? 'h2' : `http/${req.httpVersion}`,
    method: req.method,
    path: h2 ? req.headers[':path'] : req.url,
    authority: (h2 ? req.headers[':authority'] : undefined) ?? req.headers.host ?? null,
    headers: headerPairs(req.rawHeaders, h2),
    body: body.toString('utf8'),
    bodyBase64: body.toString('base64'),
    sni: socket?.servername || null,
    connection: connectionNumber(socket),
    resumed: typeof socket?.isSessionReused === 'function' ? socket.isSessionReused() : null,
  };
  state.requests.push(entry);
}

const NO_ANSWER = {
  status: 599,
  statusText: 'No Scripted Answer',
  headers: [['content-type', 'text/plain']],
  body: 'no scripted answer',
};

function problem(text) {
  return {status: 599, statusText: 'Bad Scripted Answer', headers: [['content-type', 'text/plain']], body: text};
}

function onRequest(portName) {
  return (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('error', () => {});
    res.on('error', () => {});
    req.on('end', () => {
      record(portName, req, Buffer.concat(chunks));
      const answer = state.answers.length ? state.answers.shift() : NO_ANSWER;
      respond(req, res, answer).catch((e) => log(`answer on ${portName} failed:`, e));
    });
  };
}

function bodyOf(a) {
  if (a.bodyBase64 !== undefined) return Buffer.from(a.bodyBase64, 'base64');
  return Buffer.from(a.body ?? '', 'utf8');
}

// The pieces of the body with the delay before each.
function piecesOf(a) {
  if (!Array.isArray(a.chunks)) {
    const body = bodyOf(a);
    return [{data: a.gzip ? zlib.gzipSync(body) : body, delayMs: 0}];
  }
  const pieces = a.chunks.map((c) => ({
    data: c.dataBase64 !== undefined ? Buffer.from(c.dataBase64, 'base64')
                                     : Buffer.from(c.data ?? '', 'utf8'),
    delayMs: c.delayMs ?? 0,
  }));
  if (!a.gzip) return pieces;
  // One gzip member over the whole text, split into as many pieces.
  const packed = zlib.gzipSync(Buffer.concat(pieces.map((p) => p.data)));
  const step = Math.ceil(packed.length / pieces.length);
  return pieces.map((p, i) => ({data: packed.subarray(i * step, (i + 1) * step),
                                delayMs: p.delayMs}));
}

function headersOf(a, pieces) {
  const headers = (a.headers ?? []).map(([n, v]) => [String(n), String(v)]);
  const has = (name) => headers.some(([n]) => n.toLowerCase() === name);
  if (a.gzip && !has('content-encoding')) headers.push(['content-encoding', 'gzip']);
  if (a.contentLength !== undefined) {
    headers.push(['content-length', String(a.contentLength)]);
  } else {
    const ends = !Array.isArray(a.chunks) && !a.stall && !a.endless && !a.cut && !a.h2 &&
                 a.fill === undefined;
    if (ends && !has('content-length') && !has('transfer-encoding')) {
      headers.push(['content-length', String(pieces.reduce((n, p) => n + p.data.length, 0))]);
    }
  }
  if (a.bigHeaders) {
    const size = () => headers.reduce((n, [k, v]) => n + k.length + v.length + 4, 0);
    for (let i = 0; size() < a.bigHeaders; i++) {
      const name = `x-filler-${i}`;
      const room = a.bigHeaders - size() - name.length - 4;
      headers.push([name, 'f'.repeat(Math.max(1, Math.min(4000, room)))]);
    }
  }
  return headers;
}

function written(write, data) {
  return new Promise((resolve) => write(data, () => resolve()));
}

// The body and then a.fill blanks, one block at a time and only as fast as
// the client reads them (through gzip when asked).
async function sendFill(a, write, gone) {
  const block = Buffer.alloc(64 * 1024, ' ');
  const gzip = a.gzip ? zlib.createGzip() : null;
  const sent = gzip === null ? null : (async () => {
    for await (const data of gzip) {
      if (gone()) break;
      await written(write, data);
    }
  })().catch(() => {});
  const put = (data) => (gzip === null ? written(write, data)
                                       : new Promise((resolve) => gzip.write(data, () => resolve())));
  await put(bodyOf(a));
  for (let left = Number(a.fill); left > 0 && !gone(); left -= block.length) {
    await put(left < block.length ? block.subarray(0, left) : block);
  }
  if (gzip !== null) {
    if (gone()) gzip.destroy();
    else gzip.end();
    await sent;
  }
}

async function respond(req, res, answer) {
  let a = answer;
  if (typeof a !== 'object' || a === null || !Number.isInteger(a.status)) {
    a = problem(`bad scripted answer: ${JSON.stringify(answer)}`);
  }
  if (a.raw !== undefined || a.rawBase64 !== undefined) {
    if (req.httpVersionMajor === 2) a = problem('"raw" answers are for http/1.1 only');
  }
  const h2 = req.httpVersionMajor === 2;
  const gone = () => (h2 ? req.stream.destroyed || req.stream.closed : req.socket.destroyed);

  if (a.delayHeadMs) await sleep(a.delayHeadMs);
  if (gone()) return;

  if (!h2 && (a.raw !== undefined || a.rawBase64 !== undefined)) {
    const bytes = a.rawBase64 !== undefined ? Buffer.from(a.rawBase64, 'base64')
                                            : Buffer.from(a.raw, 'utf8');
    if (a.stall) req.socket.write(bytes);
    else req.socket.end(bytes);
    return;
  }
  if (a.stall === 'head') return;

  const pieces = a.fill === undefined ? piecesOf(a) : [];
  const headers = headersOf(a, pieces);

  if (a.cut === 'head') {
    if (h2) {
      // HTTP/2 has no half-written head through Node's API: the
      // connection goes away before any head.
      req.stream.session.destroy();
    } else {
      // A whole status line, then the fields cut off halfway.
      const status = `HTTP/1.1 ${a.status} ${a.statusText ?? http.STATUS_CODES[a.status] ?? ''}\r\n`;
      const fields = (headers.length ? headers : [['content-type', 'text/plain']])
        .map(([n, v]) => `${n}: ${v}\r\n`).join('');
      req.socket.end(Buffer.from(status + fields.slice(0, Math.ceil(fields.length / 2)), 'utf8'));
    }
    return;
  }

  let write;
  if (h2) {
    const stream = req.stream;
    const block = {':status': a.status};
    for (const [n, v] of headers) {
      const name = n.toLowerCase();
      // Connection-specific fields do not exist in HTTP/2 and Node refuses them.
      if (['connection', 'keep-alive', 'proxy-connection', 'transfer-encoding', 'upgrade']
          .includes(name)) continue;
      const value = toWire(v);
      if (block[name] === undefined) block[name] = value;
      else if (Array.isArray(block[name])) block[name].push(value);
      else block[name] = [block[name], value];
    }
    try {
      stream.respond(block);
    } catch (e) {
      const p = problem(`cannot send this head over h2: ${e.message}`);
      stream.respond({':status': p.status, 'content-type': 'text/plain'});
      stream.end(p.body);
      return;
    }
    write = (data, cb) => stream.write(data, cb);
  } else {
    const flat = [];
    for (const [n, v] of headers) flat.push(toWire(n), toWire(v));
    try {
      res.writeHead(a.status, toWire(a.statusText ?? http.STATUS_CODES[a.status] ?? 'Unknown'),
                    flat);
    } catch (e) {
      const p = problem(`cannot send this head (use "raw"): ${e.message}`);
      res.writeHead(p.status, p.statusText, ['content-type', 'text/plain']);
      res.end(p.body);
      return;
    }
    // Make the head leave now even when the body is late or never comes.
    res.flushHeaders();
    write = (data, cb) => res.write(data, cb);
  }

  for (const piece of pieces) {
    if (piece.delayMs) await sleep(piece.delayMs);
    if (gone()) return;
    if (piece.data.length) await written(write, piece.data);
  }
  if (a.fill !== undefined) await sendFill(a, write, gone);
  if (gone()) return;

  if (a.stall === 'body') return;
  if (a.endless !== undefined) {
    const data = Buffer.from(String(a.endless), 'utf8');
    const timer = setInterval(() => {
      if (gone()) clearInterval(timer);
      else write(data);
    }, 10);
    (h2 ? req.stream : res).on('close', () => clearInterval(timer));
    return;
  }
  if (a.cut === 'body') {
    // Let what was written reach the peer, then drop the connection
    // without ending the message.
    await sleep(20);
    if (h2) req.stream.session.destroy();
    else req.socket.destroy();
    return;
  }
  if (h2 && a.h2 === 'rst') {
    await sleep(20);
    // close() would end the stream cleanly before resetting it; destroy()
    // resets it where it stands.
    req.stream.destroy(new Error('scripted reset'));
    return;
  }
  if (h2 && a.h2 === 'goaway') {
    const session = req.stream.session;
    session.goaway(NGHTTP2_INTERNAL_ERROR);
    setTimeout(() => session.destroy(), 50);
    return;
  }
  if (h2) req.stream.end();
  else res.end();
}

// -------------------------------------------------------------------- proxy

const isLoopbackName = (host) => ['127.0.0.1', 'localhost', '::1'].includes(host);

// Where a request for host:port really goes. Loopback targets are taken at
// their word; every other name lands on one of our own ports, so nothing
// ever leaves the machine.
function route(host, port, fallback) {
  const mapped = state.proxyMap[host];
  if (mapped !== undefined) {
    if (ports[mapped] === undefined) return null;
    return {host: mapped === 'main6' ? '::1' : LOOPBACK, port: ports[mapped], name: mapped};
  }
  if (isLoopbackName(host)) {
    const name = Object.keys(ports).find((n) => ports[n] === port) ?? String(port);
    return {host: host === 'localhost' ? LOOPBACK : host, port, name};
  }
  return {host: LOOPBACK, port: ports[fallback], name: fallback};
}

function splitHostPort(target) {
  const m = /^(?:\[([^\]]+)\]|([^:\[\]]+)):(\d+)$/.exec(target);
  if (!m) return null;
  return {host: (m[1] ?? m[2]).toLowerCase(), port: Number(m[3])};
}

function recordProxy(req, routed) {
  state.proxyRequests.push({
    method: req.method,
    target: req.url,
    httpVersion: req.httpVersion,
    headers: headerPairs(req.rawHeaders, false),
    routedTo: routed ? routed.name : null,
  });
}

function proxyAnswerHead(a) {
  const status = Number(a.connect);
  const body = Buffer.from(a.body ?? '', 'utf8');
  const headers = (a.headers ?? []).map(([n, v]) => `${n}: ${v}\r\n`).join('');
  const text = a.statusText ?? http.STATUS_CODES[status] ?? 'Unknown';
  return Buffer.concat([
    Buffer.from(`HTTP/1.1 ${status} ${text}\r\n${headers}content-length: ${body.length}\r\n\r\n`,
                'utf8'),
    body]);
}

// Applies a scripted proxy answer; true when it took over the request.
function scriptedProxyAnswer(socket) {
  const a = state.proxyAnswers.shift();
  if (a === undefined || a.connect === 200 || a.connect === undefined) return false;
  if (a.connect === 'close') socket.destroy();
  else if (a.connect === 'stall') { /* keep the socket open, say nothing */ }
  else socket.end(proxyAnswerHead(a));
  return true;
}

function onConnect(req, socket, head) {
  socket.on('error', () => {});
  const target = splitHostPort(req.url);
  const routed = target && route(target.host, target.port, 'main');
  recordProxy(req, routed);
  if (scriptedProxyAnswer(socket)) return;
  if (!routed) {
    socket.end('HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n');
    return;
  }
  const upstream = net.connect(routed.port, routed.host);
  let open = false;
  upstream.on('connect', () => {
    open = true;
    socket.write('HTTP/1.1 200 Connection established\r\n\r\n');
    if (head.length) upstream.write(head);
    upstream.pipe(socket);
    socket.pipe(upstream);
  });
  upstream.on('error', () => {
    if (open) socket.destroy();
    else socket.end('HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n');
  });
  upstream.on('close', () => socket.destroy());
  socket.on('close', () => upstream.destroy());
}

// Absolute-form requests for plain http ("POST http://host/path HTTP/1.1").
function onProxyRequest(req, res) {
  res.on('error', () => {});
  let url = null;
  try {
    url = new URL(req.url);
  } catch {
    url = null;
  }
  const ok = url !== null && url.protocol === 'http:';
  const host = ok ? url.hostname.replace(/^\[|\]$/g, '').toLowerCase() : '';
  const routed = ok ? route(host, Number(url.port || 80), 'plain') : null;
  recordProxy(req, routed);
  if (scriptedProxyAnswer(req.socket)) return;
  if (!routed) {
    res.writeHead(400, {'content-type': 'text/plain'});
    res.end('not a proxy request');
    return;
  }
  const skip = new Set(['proxy-authorization', 'proxy-connection']);
  const flat = [];
  for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) {
    if (!skip.has(req.rawHeaders[i].toLowerCase())) flat.push(req.rawHeaders[i], req.rawHeaders[i + 1]);
  }
  const upstream = http.request({
    host: routed.host, port: routed.port, method: req.method,
    path: url.pathname + url.search, headers: flat, setHost: false,
  }, (answer) => {
    res.writeHead(answer.statusCode, answer.statusMessage, answer.rawHeaders);
    answer.pipe(res);
  });
  upstream.on('error', () => {
    if (res.headersSent) res.destroy();
    else {
      res.writeHead(502, {'content-type': 'text/plain'});
      res.end('upstream failed');
    }
  });
  req.pipe(upstream);
}

// ------------------------------------------------------------ ClientHello

const hex4 = (n) => n.toString(16).padStart(4, '0');

// The offered versions of one TLS record holding a ClientHello; throws on
// anything shorter or of another shape.
function parseClientHello(record) {
  let at = 0;
  const need = (n) => {
    if (at + n > record.length) throw new Error('ClientHello cut short');
  };
  const u8 = () => { need(1); return record[at++]; };
  const u16 = () => { need(2); const v = record.readUInt16BE(at); at += 2; return v; };
  const skip = (n) => { need(n); at += n; };
  if (u8() !== 22) throw new Error('not a handshake record');
  skip(4);  // record version and length
  if (u8() !== 1) throw new Error('not a ClientHello');
  skip(3);  // handshake length
  const legacyVersion = hex4(u16());
  skip(32);  // random
  skip(u8());  // session id
  skip(u16());  // cipher suites
  skip(u8());  // compression methods
  const versions = [];
  const end = at + u16();
  while (at < end) {
    const type = u16();
    const length = u16();
    if (type !== 43) {
      skip(length);
      continue;
    }
    const listEnd = at + 1 + u8();
    while (at < listEnd) versions.push(hex4(u16()));
  }
  return {legacyVersion, versions};
}

function onHelloConnection(socket) {
  socket.on('error', () => {});
  let received = Buffer.alloc(0);
  socket.on('data', (data) => {
    received = Buffer.concat([received, data]);
    if (received.length < 5) return;
    const length = 5 + received.readUInt16BE(3);
    if (received.length < length) return;
    let hello;
    try {
      hello = parseClientHello(received.subarray(0, length));
    } catch (e) {
      hello = {error: e.message};
    }
    state.hellos.push(hello);
    socket.destroy();
  });
}

// ------------------------------------------------------------------ control

function readJson(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      try {
        resolve(JSON.parse(Buffer.concat(chunks).toString('utf8') || 'null'));
      } catch (e) {
        reject(e);
      }
    });
    req.on('error', reject);
  });
}

async function onControl(req, res) {
  const reply = (status, value) => {
    res.writeHead(status, {'content-type': 'application/json'});
    res.end(JSON.stringify(value));
  };
  try {
    const route = `${req.method} ${req.url}`;
    if (route === 'POST /script') {
      const answers = await readJson(req);
      if (!Array.isArray(answers)) return reply(400, {error: 'expected a JSON array of answers'});
      state.answers.push(...answers);
      return reply(200, {queued: state.answers.length});
    }
    if (route === 'GET /requests') return reply(200, state.requests);
    if (route === 'POST /reset') {
      reset();
      return reply(200, {});
    }
    if (route === 'POST /proxy') {
      const p = await readJson(req);
      const script = Array.isArray(p) ? p : (p?.script ?? []);
      const map = Array.isArray(p) ? {} : (p?.map ?? {});
      if (!Array.isArray(script) || typeof map !== 'object' || map === null) {
        return reply(400, {error: 'expected an array, or {"script": [...], "map": {...}}'});
      }
      state.proxyAnswers.push(...script);
      for (const [host, name] of Object.entries(map)) {
        if (ports[name] === undefined) return reply(400, {error: `no port named ${name}`});
        state.proxyMap[host.toLowerCase()] = name;
      }
      return reply(200, {queued: state.proxyAnswers.length});
    }
    if (route === 'GET /proxy-requests') return reply(200, state.proxyRequests);
    if (route === 'GET /hellos') return reply(200, state.hellos);
    if (route === 'GET /ports') return reply(200, ports);
    return reply(404, {error: `no such control call: ${route}`});
  } catch (e) {
    return reply(400, {error: String(e.message ?? e)});
  }
}

// ------------------------------------------------------------------ servers

function quiet(server) {
  server.on('clientError', (e, socket) => socket.destroy());
  server.on('tlsClientError', () => {});
  server.on('sessionError', () => {});
  server.on('session', (session) => session.on('error', () => {}));
  server.on('stream', (stream) => stream.on('error', () => {}));
  server.on('secureConnection', (socket) => socket.on('error', () => {}));
  server.on('connection', (socket) => socket.on('error', () => {}));
  return server;
}

// ALPN h2 and http/1.1, the way the real server answers.
function bothProtocols(name, certFile) {
  const server = http2.createSecureServer({
    key: leafKey,
    cert: file(certFile),
    allowHTTP1: true,
    maxSendHeaderBlockLength: 1 << 20,
  });
  server.on('request', onRequest(name));
  return quiet(server);
}

function http1Only(name, certFile) {
  const server = https.createServer({key: leafKey, cert: file(certFile),
                                     ALPNProtocols: ['http/1.1']});
  server.on('request', onRequest(name));
  return quiet(server);
}

function listen(name, server, host = LOOPBACK) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => {
      server.removeListener('error', reject);
      ports[name] = server.address().port;
      resolve();
    });
  });
}

// A port of the IPv6 loopback that is held on 127.0.0.1 too, where it takes
// the same connections. No other stand-in then has that port on 127.0.0.1,
// so "localhost" with another stand-in's port, which libcurl tries on ::1
// first, never reaches this one.
async function listenOnBothLoopbacks(name, server) {
  for (let attempt = 0; attempt < 100; ++attempt) {
    await listen(name, server, '::1');
    const twin = net.createServer((socket) => server.emit('connection', socket));
    const held = await new Promise((resolve) => {
      twin.once('error', () => resolve(false));
      twin.listen(ports[name], LOOPBACK, () => resolve(true));
    });
    if (held) {
      return;
    }
    delete ports[name];
    await new Promise((resolve) => server.close(resolve));
  }
  throw new Error(`no port free on both loopback addresses for ${name}`);
}

async function main() {
  const stalled = new Set();
  const tlsstall = net.createServer((socket) => {
    // Accepts and then says nothing, so a TLS handshake never ends.
    stalled.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => stalled.delete(socket));
  });
  const proxy = quiet(http.createServer(onProxyRequest));
  proxy.on('connect', onConnect);
  const tlsProxy = (certFile) => {
    const server = quiet(https.createServer({key: leafKey, cert: file(certFile)}, onProxyRequest));
    server.on('connect', onConnect);
    return server;
  };
  const tlsdrop = quiet(tls.createServer({key: leafKey, cert: file('chain.pem'), ALPNProtocols: ['http/1.1']},
                                         (socket) => {
                                           // Unread bytes make the close a reset.
                                           socket.once('data', () => socket.destroy());
                                         }));

  await Promise.all([
    listen('main', bothProtocols('main', 'chain.pem')),
    listen('h1', http1Only('h1', 'chain.pem')),
    listen('plain', quiet(http.createServer(onRequest('plain')))),
    listen('direct', bothProtocols('direct', 'direct.pem')),
    ...['expired', 'notyet', 'wronghost', 'nosan', 'selfsigned', 'unknownca']
      .map((name) => listen(name, bothProtocols(name, `${name}.pem`))),
    listen('tlsstall', tlsstall),
    listen('hello', net.createServer(onHelloConnection)),
    listen('tlsdrop', tlsdrop),
    listen('proxy', proxy),
    listen('proxytls', tlsProxy('chain.pem')),
    ...['expired', 'wronghost', 'unknownca'].map((name) => listen(`proxy${name}`, tlsProxy(`${name}.pem`))),
    listen('control', http.createServer((req, res) => void onControl(req, res))),
  ]);
  // IPv6 loopback where the machine has it; tests that use it check for it.
  await listenOnBothLoopbacks('main6', bothProtocols('main6', 'chain.pem')).catch(() => {});

  process.stdout.write(`${JSON.stringify({
    ports,
    dir,
    ca: path.join(dir, 'ca.pem'),
    certdir: path.join(dir, 'certdir'),
  })}\n`);
}

main().catch((e) => {
  log('cannot start:', e);
  shutdown(1);
});
