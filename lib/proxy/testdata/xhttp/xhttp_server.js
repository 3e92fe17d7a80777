// An XHTTP server for the engine's XHTTP transport tests, on Node's own http
// and http2 modules. No independent XHTTP server runs on this machine: this
// one is written from our own reading of how Xray's XHTTP server answers, so
// it shares that reading with the client it tests. What it checks: the host,
// the base path, the padding's length, the session id's form, and the upload
// sequence (posts are put back in order, a gap that too many posts wait
// behind ends the session). Each session's bytes are relayed to a TCP
// handler on loopback (a VLESS, Trojan or Shadowsocks inbound).
//
// node xhttp_server.js CONFIG, where CONFIG is a JSON file:
//   {"tls": {"cert": "<PEM file>", "key": "<PEM file>"} or absent (then
//            HTTP/1.1 only; with TLS, HTTP/2 or HTTP/1.1 as ALPN says),
//    "h2c": true  cleartext HTTP/2 only (for a TLS layer in front of it),
//    "host": "<the only host served>" or absent (any),
//    "padding": [min, max] (default [100, 1000]),
//    "maxEachPostBytes": N (default 1000000),
//    "routes": {"<base path, ending in />": {
//        "target": "127.0.0.1:<port>",
//        "reorder": true        hold every third upload a while, so that
//                               later ones overtake it,
//        "dropAfter": N         break the download off after N bytes,
//        "swallowSeq": N        answer upload N but lose it,
//        "maxBufferedPosts": N  uploads kept ahead of a gap (default 30)}}}
// Prints "port N" once it listens, and a line for each event a test may
// look for: "out of order", "sequence gap", "dropped".
'use strict';
const fs = require('fs');
const http = require('http');
const http2 = require('http2');
const net = require('net');

const cfg = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const [padMin, padMax] = cfg.padding || [100, 1000];
const maxEach = cfg.maxEachPostBytes || 1000000;
const SID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const sessions = new Map();

function xPadding() {
  return 'X'.repeat(padMin + Math.floor(Math.random() * (padMax - padMin + 1)));
}

function answer(res, status, headers) {
  res.writeHead(status, Object.assign({'x-padding': xPadding()}, headers || {}));
  res.end();
}

// The padding is read from the Referer's query when there is a Referer,
// else from the request's own.
function paddingLength(req, url) {
  let query = url.searchParams;
  const referer = req.headers['referer'];
  if (referer !== undefined) {
    try {
      query = new URL(referer).searchParams;
    } catch (e) {
      return -1;
    }
  }
  const p = query.get('x_padding');
  return p === null ? -1 : p.length;
}

function hostOf(req) {
  const h = req.headers[':authority'] || req.headers['host'] || '';
  return h.replace(/:\d+$/, '');
}

function splitAddress(a) {
  const i = a.lastIndexOf(':');
  return {host: a.slice(0, i), port: Number(a.slice(i + 1))};
}

// A session: its connection to the handler, its upload queue, and the
// response that carries its download.
function newSession(sid, route) {
  const s = {sid, route, next: 0, queue: new Map(), down: null, streamUp: false, ended: false};
  s.upstream = net.connect(splitAddress(route.target));
  s.upstream.pause();
  s.upstream.on('error', (e) => endSession(s, 'handler: ' + e.message));
  s.timer = setTimeout(() => {
    if (!s.down) endSession(s, 'no download within 30 s');
  }, 30000);
  if (sid) sessions.set(sid, s);
  return s;
}

function endSession(s, why) {
  if (s.ended) return;
  s.ended = true;
  clearTimeout(s.timer);
  if (s.sid) sessions.delete(s.sid);
  if (why) console.log(`session ${s.sid || '-'} ended: ${why}`);
  s.upstream.destroy();
  if (s.down && !s.down.writableEnded) s.down.end();
}

function breakOff(res) {
  if (res.stream) {
    res.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
  } else {
    res.socket.destroy();
  }
}

// The download: answered at once, then the handler's bytes as they come.
function startDownload(s, res) {
  s.down = res;
  clearTimeout(s.timer);
  res.writeHead(200, {
    'x-accel-buffering': 'no',
    'cache-control': 'no-store',
    'content-type': 'text/event-stream',
    'access-control-allow-origin': '*',
    'x-padding': xPadding(),
  });
  res.flushHeaders();
  let sent = 0;
  const dropAfter = s.route.dropAfter;
  s.upstream.on('data', (chunk) => {
    if (s.ended) return;
    if (dropAfter !== undefined && sent + chunk.length >= dropAfter) {
      const last = chunk.subarray(0, dropAfter - sent);
      console.log(`dropped: session ${s.sid || '-'} after ${dropAfter} bytes`);
      s.ended = true;
      s.upstream.destroy();
      res.write(last, () => breakOff(res));
      return;
    }
    sent += chunk.length;
    if (!res.write(chunk)) {
      s.upstream.pause();
      res.once('drain', () => s.upstream.resume());
    }
  });
  s.upstream.on('end', () => {
    if (!s.ended) res.end();
    endSession(s);
  });
  res.on('close', () => endSession(s, res.writableFinished ? '' : 'the client left'));
  s.upstream.resume();
}

// A streaming upload: the request body goes to the handler as it comes.
function streamUpload(s, req) {
  req.on('data', (c) => {
    if (s.ended) return;
    if (!s.upstream.write(c)) {
      req.pause();
      s.upstream.once('drain', () => req.resume());
    }
  });
  req.on('end', () => {
    if (!s.ended) s.upstream.end();
  });
}

// One numbered upload of packet-up.
function postPacket(s, seq, req, res) {
  const declared = Number(req.headers['content-length'] || '0');
  if (declared > maxEach) {
    answer(res, 413);
    req.resume();
    return;
  }
  const parts = [];
  let size = 0;
  req.on('data', (c) => {
    size += c.length;
    parts.push(c);
  });
  req.on('end', () => {
    if (size > maxEach) return answer(res, 413);
    const deliver = () => {
      if (s.ended) return answer(res, 200);
      if (seq < s.next || s.queue.has(seq)) {
        console.log(`bad seq: session ${s.sid} got ${seq} again`);
        return answer(res, 500);
      }
      if (seq === s.route.swallowSeq) {
        console.log(`swallowed: session ${s.sid} upload ${seq}`);
        return answer(res, 200);
      }
      if (seq !== s.next) console.log(`out of order: session ${s.sid} got ${seq} before ${s.next}`);
      s.queue.set(seq, Buffer.concat(parts));
      while (s.queue.has(s.next)) {
        s.upstream.write(s.queue.get(s.next));
        s.queue.delete(s.next);
        s.next++;
      }
      const limit = s.route.maxBufferedPosts || 30;
      if (s.queue.size > limit) {
        console.log(`sequence gap: session ${s.sid} waits for ${s.next} with ${s.queue.size} uploads ahead`);
        endSession(s);
        return answer(res, 500);
      }
      answer(res, 200);
    };
    if (s.route.reorder && seq % 3 === 1) {
      setTimeout(deliver, 100);
    } else {
      deliver();
    }
  });
}

function handle(req, res) {
  const url = new URL(req.url, 'http://x');
  if (req.method === 'OPTIONS') {
    return answer(res, 200, {
      'access-control-allow-origin': '*',
      'access-control-allow-methods': 'GET, POST',
      'access-control-allow-headers': '*',
    });
  }
  if (cfg.host && hostOf(req) !== cfg.host) return answer(res, 404);
  const base = Object.keys(cfg.routes).find((p) => url.pathname.startsWith(p));
  if (base === undefined) return answer(res, 404);
  const route = cfg.routes[base];
  const pad = paddingLength(req, url);
  if (pad < padMin || pad > padMax) {
    console.log(`bad padding: ${pad} on ${req.method} ${url.pathname}`);
    return answer(res, 400);
  }
  const rest = url.pathname.slice(base.length);
  const parts = rest === '' ? [] : rest.split('/');
  if (parts.length > 2) return answer(res, 404);
  const [sid, seqText] = parts;
  if (sid !== undefined && !SID.test(sid)) {
    console.log(`bad session id: ${sid}`);
    return answer(res, 400);
  }
  if (sid === undefined) {
    // stream-one: one POST both ways.
    if (req.method !== 'POST') return answer(res, 400);
    const s = newSession('', route);
    startDownload(s, res);
    streamUpload(s, req);
    return;
  }
  const s = sessions.get(sid) || newSession(sid, route);
  if (req.method === 'GET' && seqText === undefined) {
    if (s.down) return answer(res, 409);
    return startDownload(s, res);
  }
  if (req.method !== 'POST') return answer(res, 400);
  if (seqText === undefined) {
    // stream-up: one streaming POST carries the upload.
    if (s.streamUp) return answer(res, 409);
    s.streamUp = true;
    res.writeHead(200, {
      'x-accel-buffering': 'no',
      'cache-control': 'no-store',
      'x-padding': xPadding(),
    });
    res.write('X'.repeat(16));  // keep-alive padding, dropped by the client
    streamUpload(s, req);
    req.on('end', () => res.end());
    return;
  }
  if (!/^\d+$/.test(seqText)) return answer(res, 400);
  postPacket(s, Number(seqText), req, res);
}

let server;
if (cfg.tls) {
  server = http2.createSecureServer(
      {
        cert: fs.readFileSync(cfg.tls.cert),
        key: fs.readFileSync(cfg.tls.key),
        allowHTTP1: true,
      },
      handle);
} else if (cfg.h2c) {
  server = http2.createServer(handle);
} else {
  server = http.createServer(handle);
}
server.on('error', (e) => console.log('server: ' + e.message));
server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));
