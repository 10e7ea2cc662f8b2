#!/usr/bin/python3
"""A small local HTTP server for the tests.

It listens on 127.0.0.1, records every request it receives as one JSON line
appended to a log file, then answers it. Once it listens it prints
"PORT <n>" on standard output, so the starter knows both that it is ready and
which port it got when it asked for port 0.

    http_server.py --port 0 --log requests.jsonl [--mode ok|files]
                   [--root DIR] [--option NAME=VALUE ...] [--tls CERT KEY]

Each log line is an object with "method", "path", "headers" (names in lower
case; repeated headers joined with ", ") and "body" (the request body as
UTF-8, invalid bytes replaced; a gzip body is unpacked first).

How a request is answered is the job of a responder, chosen by --mode:

  ok     200 with an empty body.
  json   200 with the file --root as an application/json body, whatever the
         request, readable from any origin (CORS headers; a preflight gets
         them with 204 No Content).
  files  the file under --root named by the request path, 404 Not Found when
         there is none. Options in the query string (over the defaults given
         with --option) change the answer:
           status=N       answer N with a short text body instead
           redirect=URL   answer 302 Found with that Location
           length=none    no Content-Length; the body ends when the
                          connection closes
           length=chunked no Content-Length; the body is sent in chunks
           drop=N         announce the whole file, send N bytes, hang up
           extra=N        announce the file's size, then send N bytes more
           endless=1      after the file, send more bytes until the client
                          hangs up
           slow_ms=T      spread the body over about T ms in ten slices
           stall=N        announce the file, send N bytes, then nothing more
                          while keeping the connection open
           silent=1       answer nothing at all, keeping the connection open
           type=T         the Content-Type (application/octet-stream)
           http=1.0       answer as HTTP/1.0 (the connection ends with it)

--tls serves HTTPS with the given certificate chain and key (PEM files).

Standard library only: it runs with the distribution's /usr/bin/python3.
"""

import argparse
import gzip
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, unquote, urlsplit


def respond_ok(handler):
    handler.send_response(200)
    handler.send_header("Content-Length", "0")
    handler.end_headers()


def request_options(handler):
    options = dict(handler.server.default_options)
    options.update(parse_qsl(urlsplit(handler.path).query))
    return options


def served_file(handler):
    """The file under the root named by the request path, or None."""
    root = os.path.realpath(handler.server.root)
    path = os.path.realpath(os.path.join(root, unquote(urlsplit(handler.path).path).lstrip("/")))
    if os.path.commonpath([root, path]) != root or not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def send_slowly(handler, body, total_ms):
    slices = 10
    step = max(1, -(-len(body) // slices))
    for start in range(0, len(body), step):
        handler.wfile.write(body[start:start + step])
        handler.wfile.flush()
        time.sleep(total_ms / 1000 / slices)


def hang_up(handler):
    handler.close_connection = True
    try:
        handler.connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def write_chunk(handler, data):
    handler.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))


def send_endlessly(handler, chunked):
    """Bytes after the file for as long as the client keeps reading."""
    filler = b"x" * 65536
    try:
        while True:
            if chunked:
                write_chunk(handler, filler)
            else:
                handler.wfile.write(filler)
    except OSError:
        handler.close_connection = True


def respond_files(handler):
    options = request_options(handler)
    if "silent" in options:
        time.sleep(3600)  # the client gives up first; the thread ends with the server
        return
    if "status" in options:
        handler.send_error(int(options["status"]))
        return
    if "redirect" in options:
        handler.send_response(302)
        handler.send_header("Location", options["redirect"])
        handler.send_header("Content-Length", "0")
        handler.end_headers()
        return
    body = served_file(handler)
    if body is None:
        handler.send_error(404)
        return

    if options.get("http") == "1.0":
        handler.protocol_version = "HTTP/1.0"
        handler.close_connection = True
    handler.send_response(200)
    handler.send_header("Content-Type", options.get("type", "application/octet-stream"))
    chunked = options.get("length") == "chunked"
    if options.get("length") == "none":
        handler.send_header("Connection", "close")
    elif chunked:
        handler.send_header("Transfer-Encoding", "chunked")
    else:
        handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()

    if "stall" in options:
        handler.wfile.write(body[:int(options["stall"])])
        handler.wfile.flush()
        time.sleep(3600)  # the client gives up first; the thread ends with the server
        return
    if "drop" in options:
        body = body[:int(options["drop"])]
    if "extra" in options:
        body += b"x" * int(options["extra"])
    if chunked:
        write_chunk(handler, body)
    elif "slow_ms" in options:
        send_slowly(handler, body, int(options["slow_ms"]))
    else:
        handler.wfile.write(body)
    if "endless" in options:
        send_endlessly(handler, chunked)
        return
    if chunked:
        handler.wfile.write(b"0\r\n\r\n")
    if "drop" in options or "extra" in options or options.get("length") == "none":
        hang_up(handler)


def send_cors_headers(handler):
    handler.send_header("Access-Control-Allow-Origin", handler.headers.get("Origin") or "*")
    handler.send_header("Access-Control-Allow-Credentials", "true")
    handler.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
    handler.send_header("Access-Control-Allow-Headers", handler.headers.get("Access-Control-Request-Headers") or "*")


def respond_json(handler):
    if handler.command == "OPTIONS":
        handler.send_response(204)
        send_cors_headers(handler)
        handler.send_header("Content-Length", "0")
        handler.end_headers()
        return
    with open(handler.server.root, "rb") as f:
        body = f.read()
    handler.send_response(200)
    handler.send_header("Content-Type", "application/json")
    send_cors_headers(handler)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


RESPONDERS = {
    "ok": respond_ok,
    "files": respond_files,
    "json": respond_json,
}


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up or refuse the certificate are part of the tests


class RequestLog:
    """Appends one JSON line per request; whole lines, flushed at once."""

    def __init__(self, path):
        self._path = path
        self._lock = threading.Lock()

    def append(self, record):
        line = json.dumps(record, ensure_ascii=False, sort_keys=True) + "\n"
        with self._lock, open(self._path, "a", encoding="utf-8") as out:
            out.write(line)


def unpacked(body):
    if body[:2] == b"\x1f\x8b":
        try:
            return gzip.decompress(body)
        except (OSError, EOFError):
            pass
    return body


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _handle(self):
        body = self._read_body()
        headers = {}
        for name, value in self.headers.items():
            key = name.lower()
            headers[key] = headers[key] + ", " + value if key in headers else value
        # Recorded before answering: once a client has its response, the log
        # already holds the request.
        self.server.request_log.append({
            "method": self.command,
            "path": self.path,
            "headers": headers,
            "body": unpacked(body).decode("utf-8", errors="replace"),
        })
        self.server.responder(self)

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return self._read_chunked()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def _read_chunked(self):
        parts = []
        while True:
            size = int(self.rfile.readline().split(b";", 1)[0].strip() or b"0", 16)
            if size == 0:
                # Skip trailers up to the empty line.
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(parts)
            parts.append(self.rfile.read(size))
            self.rfile.readline()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _handle

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass  # the request log is the record; keep the test output clean


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True, help="port on 127.0.0.1; 0 picks a free one")
    parser.add_argument("--log", required=True, help="file that receives one JSON line per request")
    parser.add_argument("--mode", choices=sorted(RESPONDERS), default="ok", help="how requests are answered")
    parser.add_argument("--root", default=".", help="folder served in the files mode; the answer file in the json mode")
    parser.add_argument("--option", action="append", default=[], metavar="NAME=VALUE",
                        help="default of a files-mode option, for requests that do not set it")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="serve HTTPS with this certificate and key")
    args = parser.parse_args()

    try:
        server = Server(("127.0.0.1", args.port), Handler)
    except OSError as error:
        print(f"http_server: cannot listen on port {args.port}: {error}", file=sys.stderr)
        return 1
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*args.tls)
        # The handshake happens in the request's thread, at its first read.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.request_log = RequestLog(args.log)
    server.responder = RESPONDERS[args.mode]
    server.root = args.root
    server.default_options = dict(option.split("=", 1) for option in args.option)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
