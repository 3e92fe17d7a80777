#!/usr/bin/python3
"""A TLS 1.3 echo server on Python's ssl module (OpenSSL underneath):
echoes every byte back until the client closes. --curve limits the server
to one group, so that clients without a share for it get a
HelloRetryRequest. Prints "listening <port>" once ready."""
import argparse
import socket
import ssl
import threading


def echo(c):
    try:
        while True:
            d = c.recv(65536)
            if not d:
                break
            c.sendall(d)
        c.unwrap()
    except (OSError, ssl.SSLError):
        pass
    finally:
        c.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--curve")
    args = ap.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(args.cert, args.key)
    if args.curve:
        ctx.set_ecdh_curve(args.curve)
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(16)
    print("listening", ls.getsockname()[1], flush=True)
    while True:
        c, _ = ls.accept()
        try:
            s = ctx.wrap_socket(c, server_side=True)
        except (OSError, ssl.SSLError):
            c.close()
            continue
        threading.Thread(target=echo, args=(s,), daemon=True).start()


if __name__ == "__main__":
    main()
