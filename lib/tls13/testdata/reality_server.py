#!/usr/bin/python3
"""A REALITY test server: a minimal TLS 1.3 server (X25519, AES-128-GCM,
Ed25519) that authenticates the client's hello, presents the HMAC-signed
certificate and echoes one VLESS stream; unauthenticated clients are spliced
to the "real" TLS server given as --target.

Written from our own protocol notes (proxy-protocols-2, REALITY), not from a
REALITY implementation: it shares our reading of the protocol, so it checks
that client and notes agree, not that the notes are right.

--fault makes an authenticated handshake go wrong on purpose, for the
client's refusal tests: bad-cv, bad-finished, downgrade, tls12, order.

--relay HOST:PORT carries an authenticated client's stream to that address
and back instead of echoing VLESS (for transports that run inside REALITY).

Prints "listening <port>" once ready.
"""
import argparse
import base64
import datetime
import hashlib
import hmac
import os
import socket
import struct
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def b64url_decode(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError("peer closed")
        out += chunk
    return out


def read_record(sock):
    h = recv_exact(sock, 5)
    return h, recv_exact(sock, struct.unpack(">H", h[3:5])[0])


def hkdf_expand_label(secret, label, context, length):
    full = b"tls13 " + label
    info = struct.pack(">HB", length, len(full)) + full + bytes([len(context)]) + context
    return hkdf_expand(secret, info, length)


def hkdf_expand(prk, info, length):
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:length]


def hkdf_extract(salt, ikm):
    return hmac.new(salt or b"\0" * 32, ikm, hashlib.sha256).digest()


def derive_secret(secret, label, transcript):
    return hkdf_expand_label(secret, label, hashlib.sha256(transcript).digest(), 32)


class Protection:
    def __init__(self, secret):
        self.key = hkdf_expand_label(secret, b"key", b"", 16)
        self.iv = hkdf_expand_label(secret, b"iv", b"", 12)
        self.seq = 0

    def nonce(self):
        n = bytes(4) + struct.pack(">Q", self.seq)
        self.seq += 1
        return bytes(a ^ b for a, b in zip(self.iv, n))

    def seal(self, ctype, data):
        inner = data + bytes([ctype])
        header = b"\x17\x03\x03" + struct.pack(">H", len(inner) + 16)
        return header + AESGCM(self.key).encrypt(self.nonce(), inner, header)

    def open(self, header, body):
        inner = AESGCM(self.key).decrypt(self.nonce(), body, header).rstrip(b"\0")
        return inner[-1], inner[:-1]


def hs_msg(t, body):
    return bytes([t]) + len(body).to_bytes(3, "big") + body


def parse_hello(msg):
    """The fields of a ClientHello handshake message that REALITY needs."""
    p = 4 + 2
    random = msg[p:p + 32]
    p += 32
    sid_len = msg[p]
    sid = msg[p + 1:p + 1 + sid_len]
    p += 1 + sid_len
    n = struct.unpack(">H", msg[p:p + 2])[0]
    suites = [struct.unpack(">H", msg[p + 2 + i:p + 4 + i])[0] for i in range(0, n, 2)]
    p += 2 + n
    p += 1 + msg[p]
    end = p + 2 + struct.unpack(">H", msg[p:p + 2])[0]
    p += 2
    exts = {}
    while p < end:
        t, l = struct.unpack(">HH", msg[p:p + 4])
        exts[t] = msg[p + 4:p + 4 + l]
        p += 4 + l
    sni = None
    if 0 in exts:
        e = exts[0]
        sni = e[5:5 + struct.unpack(">H", e[3:5])[0]].decode()
    shares = {}
    if 51 in exts:
        e = exts[51]
        q = 2
        while q < len(e):
            g, l = struct.unpack(">HH", e[q:q + 4])
            shares[g] = e[q + 4:q + 4 + l]
            q += 4 + l
    versions = []
    if 43 in exts:
        e = exts[43]
        versions = [struct.unpack(">H", e[1 + i:3 + i])[0] for i in range(0, e[0], 2)]
    return dict(random=random, sid=sid, suites=suites, sni=sni, shares=shares,
                versions=versions)


class Server:
    def __init__(self, args):
        self.args = args
        self.key = x25519.X25519PrivateKey.from_private_bytes(b64url_decode(args.private_key))
        self.short_ids = [bytes.fromhex(s).ljust(8, b"\0") for s in args.short_ids.split(",")]
        self.names = args.server_names.split(",")

    def authenticate(self, hello, msg):
        h = parse_hello(msg)
        if 0x0304 not in h["versions"] or h["sni"] not in self.names:
            return None
        share = h["shares"].get(0x001d)
        if share is None and 0x11ec in h["shares"]:
            share = h["shares"][0x11ec][-32:]
        if share is None or len(h["sid"]) != 32:
            return None
        shared = self.key.exchange(x25519.X25519PublicKey.from_public_bytes(share))
        auth_key = HKDF(hashes.SHA256(), 32, h["random"][:20], b"REALITY").derive(shared)
        aad = msg[:39] + bytes(32) + msg[71:]
        try:
            plain = AESGCM(auth_key).decrypt(h["random"][20:], h["sid"], aad)
        except Exception:
            return None
        if plain[8:16] not in self.short_ids:
            return None
        if self.args.max_time_diff and abs(time.time() - struct.unpack(">I", plain[4:8])[0]) > \
                self.args.max_time_diff:
            return None
        return auth_key, h

    def handle(self, c):
        try:
            raw = b""
            hs = b""
            while len(hs) < 4 or len(hs) < 4 + int.from_bytes(hs[1:4], "big"):
                h, body = read_record(c)
                raw += h + body
                if h[0] != 22:
                    return
                hs += body
            msg = hs[:4 + int.from_bytes(hs[1:4], "big")]
            auth = self.authenticate(None, msg)
            if auth is None:
                self.splice(c, raw)
            else:
                self.serve(c, msg, *auth)
        except Exception as e:  # one connection's trouble ends that connection only
            print("connection:", repr(e), file=sys.stderr, flush=True)
        finally:
            c.close()

    def splice(self, c, first):
        t = socket.create_connection(tuple(self.args.target.rsplit(":", 1)))
        t.sendall(first)

        def pump(a, b):
            try:
                while True:
                    d = a.recv(65536)
                    if not d:
                        break
                    b.sendall(d)
            except OSError:
                pass
            finally:
                try:
                    b.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        th = threading.Thread(target=pump, args=(t, c))
        th.start()
        pump(c, t)
        th.join()
        t.close()

    def serve(self, c, ch, auth_key, h):
        keys = self.handshake(c, ch, auth_key, h)
        if keys is None:
            return
        inp, out = keys
        if self.args.relay:
            self.relay(c, inp, out)
            return

        # VLESS: version, 16-byte id, addons, command, port, address; the
        # answer is version and an empty addons block, then the echo.
        buf = b""

        def read_app():
            while True:
                hdr, body = read_record(c)
                ctype, plain = inp.open(hdr, body)
                if ctype == 21:
                    return None
                if ctype == 23:
                    return plain

        while len(buf) < 18:
            d = read_app()
            if d is None:
                return
            buf += d
        if buf[0] != 0 or buf[1:17] != bytes.fromhex(self.args.uuid.replace("-", "")):
            raise ValueError("bad VLESS header")
        p = 18 + buf[17]
        while len(buf) < p + 4:
            buf += read_app()
        atype = buf[p + 3]
        alen = 4 if atype == 1 else 16 if atype == 3 else None
        if alen is None:
            while len(buf) < p + 5:
                buf += read_app()
            alen = 1 + buf[p + 4]
        while len(buf) < p + 4 + alen:
            buf += read_app()
        rest = buf[p + 4 + alen:]
        c.sendall(out.seal(23, b"\x00\x00" + rest))
        while True:
            d = read_app()
            if d is None:
                c.sendall(out.seal(21, b"\x01\x00"))
                return
            for i in range(0, len(d), 16384):
                c.sendall(out.seal(23, d[i:i + 16384]))

    def handshake(self, c, ch, auth_key, h):
        """The server's side of an authenticated handshake; the application
        keys (client's, server's), or None when a fault ended it."""
        fault = self.args.fault
        if 0x1301 not in h["suites"]:
            raise ValueError("no TLS_AES_128_GCM_SHA256")
        eph = x25519.X25519PrivateKey.generate()
        pub = eph.public_key().public_bytes(serialization.Encoding.Raw,
                                            serialization.PublicFormat.Raw)
        random = os.urandom(32)
        exts = b"\x00\x2b\x00\x02\x03\x04"
        if fault == "downgrade":
            random = random[:24] + b"DOWNGRD\x01"
            exts = b""
        elif fault == "tls12":
            exts = b""
        exts += b"\x00\x33" + struct.pack(">HHH", 36, 0x001d, 32) + pub
        sh_body = b"\x03\x03" + random + bytes([len(h["sid"])]) + h["sid"] + b"\x13\x01\x00" + \
            struct.pack(">H", len(exts)) + exts
        sh = hs_msg(2, sh_body)
        c.sendall(b"\x16\x03\x03" + struct.pack(">H", len(sh)) + sh + b"\x14\x03\x03\x00\x01\x01")
        if fault in ("downgrade", "tls12"):
            c.recv(1024)
            return None
        share = h["shares"].get(0x001d)
        shared = eph.exchange(x25519.X25519PublicKey.from_public_bytes(share))
        early = hkdf_extract(None, bytes(32))
        hs_secret = hkdf_extract(derive_secret(early, b"derived", b""), shared)
        transcript = ch + sh
        c_hs = derive_secret(hs_secret, b"c hs traffic", transcript)
        s_hs = derive_secret(hs_secret, b"s hs traffic", transcript)
        out = Protection(s_hs)
        inp = Protection(c_hs)

        # The per-connection certificate: Ed25519, its signature replaced by
        # HMAC-SHA512(auth key, public key).
        cert_key = ed25519.Ed25519PrivateKey.generate()
        cert_pub = cert_key.public_key().public_bytes(serialization.Encoding.Raw,
                                                      serialization.PublicFormat.Raw)
        now = datetime.datetime.utcnow()
        cert = x509.CertificateBuilder().subject_name(x509.Name([])).issuer_name(
            x509.Name([])).public_key(cert_key.public_key()).serial_number(1).not_valid_before(
            now - datetime.timedelta(days=1)).not_valid_after(
            now + datetime.timedelta(days=1)).sign(cert_key, None)
        der = cert.public_bytes(serialization.Encoding.DER)
        der = der[:-64] + hmac.new(auth_key, cert_pub, hashlib.sha512).digest()

        ee = hs_msg(8, b"\x00\x00")
        cert_msg = hs_msg(11, b"\x00" + (len(der) + 5).to_bytes(3, "big") +
                          len(der).to_bytes(3, "big") + der + b"\x00\x00")
        first, second = (cert_msg, ee) if fault == "order" else (ee, cert_msg)
        transcript += first + second
        content = b"\x20" * 64 + b"TLS 1.3, server CertificateVerify\x00" + \
            hashlib.sha256(transcript).digest()
        sig = cert_key.sign(content)
        if fault == "bad-cv":
            sig = bytes([sig[0] ^ 1]) + sig[1:]
        cv = hs_msg(15, struct.pack(">HH", 0x0807, len(sig)) + sig)
        transcript += cv
        fin_key = hkdf_expand_label(s_hs, b"finished", b"", 32)
        verify = hmac.new(fin_key, hashlib.sha256(transcript).digest(), hashlib.sha256).digest()
        if fault == "bad-finished":
            verify = bytes([verify[0] ^ 0x80]) + verify[1:]
        fin = hs_msg(20, verify)
        transcript += fin
        c.sendall(out.seal(22, first + second) + out.seal(22, cv + fin))

        master = hkdf_extract(derive_secret(hs_secret, b"derived", b""), bytes(32))
        c_ap = derive_secret(master, b"c ap traffic", transcript)
        s_ap = derive_secret(master, b"s ap traffic", transcript)
        # The client's CCS and Finished.
        while True:
            hdr, body = read_record(c)
            if hdr[0] == 20:
                continue
            if hdr[0] == 21:
                raise ValueError("client alert %r" % body)
            ctype, plain = inp.open(hdr, body)
            if ctype == 21:
                raise ValueError("client alert %r" % plain)
            want = hmac.new(hkdf_expand_label(c_hs, b"finished", b"", 32),
                            hashlib.sha256(transcript).digest(), hashlib.sha256).digest()
            if plain != hs_msg(20, want):
                raise ValueError("bad client Finished")
            break
        out = Protection(s_ap)
        inp = Protection(c_ap)
        # A ticket, shaped as servers send them, which the client ignores.
        c.sendall(out.seal(22, hs_msg(4, struct.pack(">IIB", 7200, 1, 0) + b"\x00\x04tick\x00\x00")))
        return inp, out

    def relay(self, c, inp, out):
        host, port = self.args.relay.rsplit(":", 1)
        up = socket.create_connection((host, int(port)))

        def back():
            try:
                while True:
                    d = up.recv(16384)
                    if not d:
                        break
                    c.sendall(out.seal(23, d))
            except OSError:
                pass
            try:
                c.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        t = threading.Thread(target=back, daemon=True)
        t.start()
        try:
            while True:
                hdr, body = read_record(c)
                ctype, plain = inp.open(hdr, body)
                if ctype == 21:
                    break
                if ctype == 23:
                    up.sendall(plain)
        except (OSError, EOFError, ValueError):
            pass
        try:
            up.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        t.join()
        up.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", default="127.0.0.1:0")
    ap.add_argument("--private-key", required=True)
    ap.add_argument("--short-ids", default="")
    ap.add_argument("--server-names", required=True)
    ap.add_argument("--target", required=True)
    ap.add_argument("--uuid", required=True)
    ap.add_argument("--max-time-diff", type=int, default=0)
    ap.add_argument("--fault", default="none")
    ap.add_argument("--relay", default="")
    args = ap.parse_args()
    srv = Server(args)
    host, port = args.listen.rsplit(":", 1)
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((host, int(port)))
    ls.listen(16)
    print("listening", ls.getsockname()[1], flush=True)
    while True:
        c, _ = ls.accept()
        threading.Thread(target=srv.handle, args=(c,), daemon=True).start()


if __name__ == "__main__":
    main()
