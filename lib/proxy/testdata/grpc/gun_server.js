// A gRPC tunnel ("gun") endpoint on @grpc/grpc-js, an independent gRPC
// server: grpc-js itself checks the path, the content type and the message
// framing. Each call's Hunk or MultiHunk messages are relayed as bytes to a
// TCP handler on loopback (a VLESS or Trojan inbound), and its bytes back.
//
// node gun_server.js CONFIG, where CONFIG is a JSON file:
//   {"services": {"<service name>": "127.0.0.1:<port>", ...},
//    "refuse": "<service name whose calls end with PERMISSION_DENIED>",
//    "tls": {"cert": "<PEM file>", "key": "<PEM file>"} or absent}
// Prints "port N" once it listens.
'use strict';
const grpc = require('@grpc/grpc-js');
const net = require('net');
const fs = require('fs');

const cfg = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));

function readVarint(buf, pos) {
  let v = 0, shift = 0;
  for (;;) {
    if (pos >= buf.length) throw new Error('truncated varint');
    const c = buf[pos++];
    v += (c & 0x7f) * 2 ** shift;
    if (!(c & 0x80)) return [v, pos];
    shift += 7;
  }
}

// The data fields (number 1, bytes) of a Hunk or MultiHunk.
function decode(buf) {
  const out = [];
  let pos = 0;
  while (pos < buf.length) {
    let tag, len;
    [tag, pos] = readVarint(buf, pos);
    if ((tag & 7) !== 2) throw new Error('unexpected wire type ' + (tag & 7));
    [len, pos] = readVarint(buf, pos);
    if (pos + len > buf.length) throw new Error('truncated field');
    if (tag >> 3 === 1) out.push(buf.subarray(pos, pos + len));
    pos += len;
  }
  return out;
}

function varint(n) {
  const b = [];
  while (n >= 0x80) { b.push((n & 0x7f) | 0x80); n = Math.floor(n / 128); }
  b.push(n);
  return Buffer.from(b);
}

function encode(chunk) {
  return Buffer.concat([Buffer.from([0x0a]), varint(chunk.length), chunk]);
}

function method(path) {
  return {
    path, requestStream: true, responseStream: true,
    requestSerialize: (x) => x, requestDeserialize: decode,
    responseSerialize: (x) => x, responseDeserialize: (x) => x,
  };
}

function tunnel(target) {
  const [host, port] = [target.slice(0, target.lastIndexOf(':')), +target.slice(target.lastIndexOf(':') + 1)];
  return (call) => {
    const sock = net.connect(port, host);
    call.on('data', (chunks) => { for (const c of chunks) sock.write(c); });
    call.on('end', () => sock.end());
    call.on('error', () => sock.destroy());
    call.on('cancelled', () => sock.destroy());
    sock.on('data', (d) => call.write(encode(d)));
    sock.on('end', () => call.end());
    sock.on('error', () => call.emit('error', {code: grpc.status.UNAVAILABLE, details: 'upstream failed'}));
  };
}

const def = {}, impl = {};
for (const [name, target] of Object.entries(cfg.services)) {
  def[name + 'Tun'] = method('/' + name + '/Tun');
  impl[name + 'Tun'] = tunnel(target);
  def[name + 'TunMulti'] = method('/' + name + '/TunMulti');
  impl[name + 'TunMulti'] = tunnel(target);
}
if (cfg.refuse) {
  def.refuse = method('/' + cfg.refuse + '/Tun');
  // Control characters in the message, as a hostile server could send to forge log lines.
  impl.refuse = (call) => call.emit('error', {
    code: grpc.status.PERMISSION_DENIED,
    details: 'no entry here\r\n\x1b[31mforged line\x7f\u009b\u202e',
  });
}

const server = new grpc.Server();
server.addService(def, impl);
const creds = cfg.tls
  ? grpc.ServerCredentials.createSsl(null, [{private_key: fs.readFileSync(cfg.tls.key), cert_chain: fs.readFileSync(cfg.tls.cert)}], false)
  : grpc.ServerCredentials.createInsecure();
server.bindAsync('127.0.0.1:0', creds, (err, port) => {
  if (err) { console.error(err.message); process.exit(1); }
  console.log('port ' + port);
});
