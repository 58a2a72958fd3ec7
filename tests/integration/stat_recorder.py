#!/usr/bin/env python3
"""A statistics endpoint for tests: listens on 127.0.0.1:PORT, answers every
HTTP request with an empty 200 and appends it to OUT as one JSON line with its
request line, its Host header and its body. Writes "ready" to OUT.ready once
it listens."""
import json
import socket
import sys
import threading


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return None
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        piece = conn.recv(4096)
        if not piece:
            break
        body += piece
    return {"line": lines[0], "host": headers.get("host", ""), "body": body.decode("latin-1")}


def serve(conn, out, lock):
    with conn:
        conn.settimeout(10)
        try:
            request = read_request(conn)
        except OSError:
            return
        if request is None:
            return
        with lock:
            with open(out, "a") as f:
                f.write(json.dumps(request) + "\n")
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def main():
    port, out = int(sys.argv[1]), sys.argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    with open(out + ".ready", "w") as f:
        f.write("ready\n")
    lock = threading.Lock()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, out, lock), daemon=True).start()


if __name__ == "__main__":
    main()
