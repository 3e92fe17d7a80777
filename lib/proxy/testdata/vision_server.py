#!/usr/bin/python3
"""A VLESS server with the "xtls-rprx-vision" flow, for the client's tests.

The outer TLS is Python's ssl module (OpenSSL) through memory BIOs, fed one
whole record at a time, or with --reality the REALITY test server of
lib/tls13/testdata. Either way this server knows where each record ends: it
stops feeding the outer TLS once the client's direct frame is read, and
forwards every later byte raw to the destination that the VLESS header
names, where a real TLS server judges the inner records.

Written from our protocol notes (proxy-protocols-3), apart from the client's
code, but by the same reading of them: it checks that the client and the
notes agree, not that the notes match other servers. The inner TLS sessions
between independent libraries are what proves no byte was lost or doubled.

--mode strict ends a connection at a required check that fails; lenient
only reports it. --front serves behind a VLESS server without the flow, which passes the
frames on verbatim: no outer TLS here, no header, and --target as the
destination. --down shapes the downlink: xray (one record per frame),
split (frames cut into pieces of 1 to 7 bytes, each its own record), merge
(all frames of a write in one record), rawsame (the direct frame and the
raw records after it in one TCP send), plain (end frames, never direct),
close (close before answering), http400 (a fallback's answer), unpadded (a
server without the flow), badcmd (a frame with command 3), truncated (a
frame longer than what comes before the close).

Prints "listening <port>" once ready and "report <json>" per connection.
"""
import argparse
import json
import os
import random
import socket
import ssl
import struct
import sys
import threading
import time

APP = b"\x17\x03\x03"
TLS13 = b"\x00\x2b\x00\x02\x03\x04"
FLOW_ADDON = b"\x0a\x10xtls-rprx-vision"


def rand(n):
    return int.from_bytes(os.urandom(4), "big") % n if n > 1 else 0


def padding_len(content, long_padding):
    if long_padding and content < 900:
        p = rand(500) + 900 - content
    else:
        p = rand(256)
    return min(p, 8192 - 21 - content)


def reshape(d):
    """Cuts a read into frame-sized buffers: one of 8171 bytes or more
    before its last application-data header when that lies in [21, 8171],
    else in halves of 8192."""
    out = []
    for i in range(0, len(d), 8192):
        b = d[i:i + 8192]
        if len(b) < 8171:
            out.append(b)
            continue
        at = b.rfind(APP)
        if at < 21 or at > 8171:
            at = 4096
        out += [b[:at], b[at:]]
    return out


def complete_app_data(b):
    if not b:
        return False
    while b:
        if len(b) < 5 or b[:3] != APP:
            return False
        n = 5 + struct.unpack(">H", b[3:5])[0]
        if len(b) < n:
            return False
        b = b[n:]
    return True


class Detector:
    """Looks at up to eight buffers of both directions for a ClientHello and
    a ServerHello, and at the ServerHello for TLS 1.3 and its cipher."""

    def __init__(self):
        self.budget = 8
        self.is_tls = self.server_hello = self.tls13 = self.direct = False
        self.left = 0
        self.cipher = 0
        self.lock = threading.Lock()

    def feed(self, b):
        with self.lock:
            if self.budget <= 0:
                return
            self.budget -= 1
            if len(b) >= 6 and b[:3] == b"\x16\x03\x03" and b[5] == 2:
                self.is_tls = self.server_hello = True
                self.left = struct.unpack(">H", b[3:5])[0] + 5
                if len(b) >= 79 and self.left >= 79:
                    sid = b[43]
                    self.cipher = struct.unpack(">H", b[44 + sid:46 + sid])[0]
            elif len(b) >= 6 and b[:2] == b"\x16\x03" and b[5] == 1:
                self.is_tls = True
            if self.left > 0:
                end = min(self.left, len(b))
                self.left -= end
                if TLS13 in b[:end]:
                    self.tls13 = True
                    self.direct = 0x1301 <= self.cipher <= 0x1304
                    self.left = 0
                    self.budget = 0
                elif self.left == 0:
                    self.budget = 0


class OuterTLS:
    """Python's ssl server through memory BIOs, one record in at a time."""

    def __init__(self, sock, ctx):
        self.sock = sock
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inc, self.out, server_side=True)
        self.buf = bytearray()
        self.lock = threading.Lock()
        self.version = None

    def _fill(self, n):
        while len(self.buf) < n:
            d = self.sock.recv(65536)
            if not d:
                raise EOFError("client closed")
            self.buf += d

    def raw_record(self):
        self._fill(5)
        n = 5 + struct.unpack(">H", self.buf[3:5])[0]
        self._fill(n)
        rec = bytes(self.buf[:n])
        del self.buf[:n]
        return rec

    def handshake(self):
        while True:
            with self.lock:
                try:
                    self.obj.do_handshake()
                    self.sock.sendall(self.out.read())
                    self.version = self.obj.version()
                    return
                except ssl.SSLWantReadError:
                    self.sock.sendall(self.out.read())
            rec = self.raw_record()
            with self.lock:
                self.inc.write(rec)

    def read(self):
        """The plaintext of the next record (b"" for one without data), or
        None at close_notify."""
        rec = self.raw_record()
        with self.lock:
            self.inc.write(rec)
            got = b""
            try:
                while True:
                    d = self.obj.read(65536)
                    if not d:
                        return None
                    got += d
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLZeroReturnError:
                return None
            pending = self.out.read()
        if pending:
            self.sock.sendall(pending)
        return got

    def seal(self, data):
        with self.lock:
            self.obj.write(data)
            return self.out.read()

    def close_notify(self):
        with self.lock:
            try:
                self.obj.unwrap()
            except ssl.SSLError:
                pass
            out = self.out.read()
        try:
            self.sock.sendall(out)
        except OSError:
            pass


class RealityOuter:
    """The REALITY test server's record layer after its handshake."""

    def __init__(self, sock, inp, out, zero_records):
        self.sock, self.inp, self.out = sock, inp, out
        self.buf = bytearray()
        self.lock = threading.Lock()
        self.version = "TLSv1.3"
        # Records of zero-length application data, as a REALITY server sends
        # them after the handshake, bare and padded.
        for n in range(zero_records):
            sock.sendall(self._empty(40 * n))

    def _empty(self, padding):
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        inner = b"\x17" + bytes(padding)
        header = b"\x17\x03\x03" + struct.pack(">H", len(inner) + 16)
        return header + AESGCM(self.out.key).encrypt(self.out.nonce(), inner, header)

    _fill = OuterTLS._fill
    raw_record = OuterTLS.raw_record

    def read(self):
        rec = self.raw_record()
        with self.lock:
            if rec[0] != 23:
                return b""
            ctype, plain = self.inp.open(rec[:5], rec[5:])
        if ctype == 21:
            return None
        return plain if ctype == 23 else b""

    def seal(self, data):
        with self.lock:
            return b"".join(self.out.seal(23, data[i:i + 16384])
                            for i in range(0, len(data), 16384))

    def close_notify(self):
        try:
            with self.lock:
                self.sock.sendall(self.out.seal(21, b"\x01\x00"))
        except OSError:
            pass


class PlainOuter:
    """No outer TLS: the stream as a VLESS server in front of this one
    passes it on, having answered the header itself."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.version = None

    def read(self):
        d = self.sock.recv(65536)
        return d or None

    def seal(self, data):
        return data

    def close_notify(self):
        pass


class Conn:
    def __init__(self, server, sock, outer):
        self.args = server.args
        self.uuid = server.uuid
        self.sock, self.outer = sock, outer
        self.det = Detector()
        self.report = {"required": [], "shape": [], "frames": [], "down_frames": [],
                       "terminal": None, "down_terminal": None, "up_bytes": 0,
                       "down_bytes": 0, "outer_version": outer.version, "mux": []}
        self.dest = None
        self.udp = {}
        self.wlock = threading.Lock()
        self.down_state = "pad"
        self.down_first = True
        self.answer = b"" if self.args.front else b"\x00\x00"
        self.opened = time.monotonic()

    def fail(self, kind, what):
        self.report[kind].append(what)
        if kind == "required" and self.args.mode == "strict":
            raise ValueError(what)

    # --- uplink ---

    def run(self):
        try:
            first = self.outer.read()
            if first is None:
                return
            self.report["first_record_ms"] = int((time.monotonic() - self.opened) * 1000)
            if self.args.front:
                host, port = self.args.target.rsplit(":", 1)
                self.target = (host, int(port))
                rest = first
            else:
                rest = self.header(first)
            behave = self.args.down
            if behave == "close":
                self.outer.close_notify()
                self.sock.shutdown(socket.SHUT_WR)
                return
            if behave == "http400":
                self.sock.sendall(self.outer.seal(
                    b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"))
                self.outer.close_notify()
                return
            if getattr(self, "target", None):
                self.dest = socket.create_connection(self.target)
                self.down_thread = threading.Thread(target=self.downlink, daemon=True)
                self.down_thread.start()
            if len(rest) < 21:
                self.fail("required", "first record holds %d bytes of the first frame" % len(rest))
            self.uplink(rest)
        except Exception as e:  # one connection's trouble ends it alone
            self.report["error"] = repr(e)
        finally:
            self.close_dest()
            self.done()

    def header(self, rec):
        r = self.report
        if rec[0] != 0 or rec[1:17] != self.uuid:
            self.fail("required", "bad version or id")
        alen = rec[17]
        addons = rec[18:18 + alen]
        if addons != FLOW_ADDON:
            self.fail("required", "addons %s" % addons.hex())
        p = 18 + alen
        cmd = rec[p]
        r["command"] = cmd
        r["header"] = rec[:p + 1].hex()
        if cmd == 1:
            port = struct.unpack(">H", rec[p + 1:p + 3])[0]
            at = rec[p + 3]
            if at == 1:
                host, q = socket.inet_ntoa(rec[p + 4:p + 8]), p + 8
            elif at == 2:
                host, q = rec[p + 5:p + 5 + rec[p + 4]].decode(), p + 5 + rec[p + 4]
            else:
                host, q = socket.inet_ntop(socket.AF_INET6, rec[p + 4:p + 20]), p + 20
            r["header"] = rec[:q].hex()
            self.target = (host, port)
            return rec[q:]
        if cmd == 3:
            self.mux_buf = b""
            return rec[p + 1:]
        self.fail("required", "command %d" % cmd)
        raise ValueError("command %d" % cmd)

    def uplink(self, data):
        state = "uuid"
        need, got = 16, b""
        frame = None
        rec_index = 0
        first = True
        if self.args.down == "unpadded":
            state = "plain"  # frames, id and padding go on as they came
        while True:
            out = b""
            i = 0
            while i < len(data):
                if state == "plain":
                    out += data[i:]
                    break
                if state == "uuid":
                    take = data[i:i + need - len(got)]
                    got += take
                    i += len(take)
                    if len(got) < 16:
                        continue
                    if got != self.uuid:
                        self.fail("required", "the first frame lacks the id")
                        state, out = "plain", out + got
                        continue
                    state, got = "head", b""
                    continue
                if state == "head":
                    take = data[i:i + 5 - len(got)]
                    got += take
                    i += len(take)
                    if len(got) < 5:
                        continue
                    cmd, cl, pl = got[0], struct.unpack(">H", got[1:3])[0], \
                        struct.unpack(">H", got[3:5])[0]
                    frame = [cmd, cl, pl, b"", rec_index]
                    if first and i - 5 + cl + pl > len(data):
                        self.fail("shape", "the first frame spans records")
                    first = False
                    if cmd > 2:
                        self.fail("required", "command %d" % cmd)
                    state, got = "content", b""
                    continue
                if state == "content":
                    take = data[i:i + frame[1] - len(frame[3])]
                    frame[3] += take
                    i += len(take)
                    if len(frame[3]) < frame[1]:
                        continue
                    out += frame[3]
                    state = "padding"
                    got = 0
                if state == "padding":
                    take = min(frame[2] - got, len(data) - i)
                    if data[i:i + take].count(0) != take:
                        self.fail("shape", "padding not zero")
                    got += take
                    i += take
                    if got < frame[2]:
                        continue
                    c = frame[0]
                    self.report["frames"].append([c, frame[1], frame[2], frame[3][:3].hex(),
                                                  frame[4]])
                    got = b""
                    if c == 0:
                        state = "head"
                    elif c == 1:
                        state = "plain"
                        self.report["terminal"] = 1
                    else:
                        self.report["terminal"] = 2
                        # Whether the raw stream starts on an inner record
                        # boundary is judged by raw_uplink.
                        if i != len(data):
                            self.fail("shape", "bytes after the direct frame in its record")
                            out += data[i:]
                        self.forward(out)
                        self.feed_detector(out)
                        return self.raw_uplink()
            self.forward(out)
            if out:
                self.feed_detector(out)
            data = self.outer.read()
            rec_index += 1
            if data is None:
                self.close_dest()
                return

    def feed_detector(self, b):
        self.det.feed(b)

    def forward(self, b):
        if not b:
            return
        self.report["up_bytes"] += len(b)
        if self.dest is not None:
            self.dest.sendall(b)
        else:
            self.mux_in(b)

    def raw_uplink(self):
        # Every later byte is an inner record, never an outer one.
        pending = bytes(self.outer.buf)
        self.outer.buf.clear()
        seen = bytearray()
        while True:
            if pending:
                seen += pending
                self.report["up_bytes"] += len(pending)
                self.dest.sendall(pending)
            pending = self.sock.recv(65536)
            if not pending:
                break
        # The raw stream is whole inner records: 17 (data) or 15 (alert).
        p = 0
        while p + 5 <= len(seen):
            if seen[p] not in (0x17, 0x15):
                self.fail("required", "a record of type %d after the direct frame" % seen[p])
                break
            p += 5 + struct.unpack(">H", seen[p + 3:p + 5])[0]
        if p != len(seen):
            self.fail("required", "the raw stream ends inside a record")
        self.close_dest()

    def close_dest(self):
        if self.dest is not None:
            try:
                self.dest.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        for s in list(self.udp.values()):
            s.close()

    # --- XUDP and Mux.Cool (UDP only) ---

    def mux_in(self, b):
        self.mux_buf += b
        while len(self.mux_buf) >= 2:
            ml = struct.unpack(">H", self.mux_buf[:2])[0]
            if len(self.mux_buf) < 2 + ml:
                return
            meta = self.mux_buf[2:2 + ml]
            q = 2 + ml
            sid, status, opt = struct.unpack(">H", meta[:2])[0], meta[2], meta[3]
            data = b""
            if opt & 1:
                if len(self.mux_buf) < q + 2:
                    return
                dl = struct.unpack(">H", self.mux_buf[q:q + 2])[0]
                if len(self.mux_buf) < q + 2 + dl:
                    return
                data = self.mux_buf[q + 2:q + 2 + dl]
                q += 2 + dl
            self.mux_buf = self.mux_buf[q:]
            addr = None
            if status in (1, 2) and len(meta) > 4:
                net = meta[4]
                self.report["mux"].append([sid, status, net])
                if net != 2:
                    self.fail("required", "a TCP session inside mux")
                port = struct.unpack(">H", meta[5:7])[0]
                addr = (socket.inet_ntoa(meta[8:12]), port)
            if status == 1:
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                u.connect(addr)
                self.udp[sid] = u
                threading.Thread(target=self.udp_answers, args=(sid, u, addr),
                                 daemon=True).start()
            if status in (1, 2) and data and sid in self.udp:
                self.udp[sid].send(data)
            if status == 3 and sid in self.udp:
                self.udp.pop(sid).close()

    def udp_answers(self, sid, u, addr):
        try:
            while True:
                d = u.recv(65536)
                meta = struct.pack(">HBBBH", sid, 2, 1, 2, addr[1]) + b"\x01" + \
                    socket.inet_aton(addr[0])
                self.send_down(struct.pack(">H", len(meta)) + meta +
                               struct.pack(">H", len(d)) + d)
        except OSError:
            pass

    # --- downlink ---

    def downlink(self):
        try:
            while True:
                d = self.dest.recv(8192)
                if not d:
                    break
                self.send_down(d)
            with self.wlock:
                if self.down_first and self.answer:
                    self.sock.sendall(self.outer.seal(self.answer))
                    self.down_first = False
                if self.down_state == "raw":
                    self.sock.shutdown(socket.SHUT_WR)
                else:
                    self.outer.close_notify()
                    self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        except Exception as e:  # a fault of this server: end loudly, not hang
            self.report["required"].append("downlink: " + repr(e))
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def send_down(self, d):
        with self.wlock:
            self.report["down_bytes"] += len(d)
            self._send_down(d)

    def _send_down(self, d):
        behave = self.args.down
        if self.down_state == "raw":
            self.sock.sendall(d)
            return
        prefix = b""
        if self.down_first:
            prefix = self.answer
        if behave == "unpadded" or self.down_state == "plain":
            self.down_first = False
            self.sock.sendall(self.outer.seal(prefix + d))
            return
        complete = self.det.is_tls and complete_app_data(d)
        raw_tail = b""
        if complete and self.det.direct and behave == "rawsame":
            # The first record through the outer TLS, the rest raw at once.
            n = 5 + struct.unpack(">H", d[3:5])[0]
            d, raw_tail = d[:n], d[n:]
        bufs = reshape(d)
        for b in bufs:
            self.det.feed(b)
        complete = self.det.is_tls and complete_app_data(d)
        early = not complete and not self.det.server_hello and self.det.budget <= 1
        frames = []
        cmd = 0
        for k, b in enumerate(bufs):
            cmd = 0
            last = k == len(bufs) - 1
            if complete and last:
                cmd = 2 if self.det.direct and behave != "plain" else 1
            elif early:
                cmd = 1
            if behave == "badcmd":
                cmd = 3
            long_padding = b[:3] == APP if complete else self.det.is_tls
            pl = padding_len(len(b), long_padding)
            cl = len(b) + (1000 if behave == "truncated" else 0)
            frame = (self.uuid if self.down_first and not frames else b"") + \
                struct.pack(">BHH", cmd, cl, pl) + b + bytes(pl)
            self.report["down_frames"].append([cmd, len(b), pl])
            if early:
                frame += b"".join(bufs[k + 1:])
            frames.append(frame)
            if cmd in (1, 2):
                self.report["down_terminal"] = cmd
                break
        frames[0] = prefix + frames[0]
        first = self.down_first
        self.down_first = False
        if behave == "split":
            wire = b"".join(frames)
            out = b""
            i = 0
            while i < len(wire):
                n = 1 + rand(7)
                out += self.outer.seal(wire[i:i + n])
                i += n
        elif behave == "merge" or first:
            out = self.outer.seal(b"".join(frames))
        else:
            out = b"".join(self.outer.seal(f) for f in frames)
        if behave == "truncated":
            self.sock.sendall(out)
            self.outer.close_notify()
            self.sock.shutdown(socket.SHUT_WR)
            self.down_state = "raw"
            return
        self.sock.sendall(out + raw_tail)
        if cmd == 1:
            self.down_state = "plain"
        elif cmd == 2:
            self.down_state = "raw"

    def done(self):
        t = getattr(self, "down_thread", None)
        if t is not None:
            t.join(10)
        print("report", json.dumps(self.report), flush=True)


class Server:
    def __init__(self, args):
        self.args = args
        self.uuid = bytes.fromhex(args.uuid.replace("-", ""))
        if args.front:
            pass
        elif args.reality:
            sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                            "../../tls13/testdata"))
            import reality_server
            ns = argparse.Namespace(private_key=args.private_key, short_ids=args.short_ids,
                                    server_names=args.server_names, target=args.target,
                                    uuid=args.uuid, max_time_diff=0, fault="none",
                                    relay="")
            outer_server = self

            class Reality(reality_server.Server):
                def serve(self, c, ch, auth_key, h):
                    keys = self.handshake(c, ch, auth_key, h)
                    if keys is not None:
                        inp, out = keys
                        Conn(outer_server, c, RealityOuter(c, inp, out, 3)).run()

            self.reality = Reality(ns)
        else:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(args.cert, args.key)
            if args.tls12:
                self.ctx.maximum_version = ssl.TLSVersion.TLSv1_2

    def handle(self, c):
        if self.args.reality:
            self.reality.handle(c)
            return
        if self.args.front:
            try:
                Conn(self, c, PlainOuter(c)).run()
            finally:
                c.close()
            return
        try:
            outer = OuterTLS(c, self.ctx)
            outer.handshake()
            Conn(self, c, outer).run()
        except Exception as e:
            print("report", json.dumps({"error": repr(e), "required": [], "shape": []}),
                  flush=True)
        finally:
            c.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--uuid", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--tls12", action="store_true")
    ap.add_argument("--mode", default="strict", choices=["strict", "lenient"])
    ap.add_argument("--down", default="xray")
    ap.add_argument("--reality", action="store_true")
    # Plain TCP behind a VLESS server that ignores the flow (Debian's v2ray),
    # which has taken the header; the destination is --target.
    ap.add_argument("--front", action="store_true")
    ap.add_argument("--private-key")
    ap.add_argument("--short-ids", default="")
    ap.add_argument("--server-names")
    ap.add_argument("--target")
    args = ap.parse_args()
    srv = Server(args)
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.bind(("127.0.0.1", 0))
    ls.listen(16)
    print("listening", ls.getsockname()[1], flush=True)
    while True:
        c, _ = ls.accept()
        threading.Thread(target=srv.handle, args=(c,), daemon=True).start()


if __name__ == "__main__":
    main()
