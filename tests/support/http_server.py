#!/usr/bin/python3
"""A small local HTTP server for the tests.

It listens on 127.0.0.1, records every request it receives as one JSON line
appended to a log file, then answers it. Once it listens it prints
"PORT <n>" on standard output, so the starter knows both that it is ready and
which port it got when it asked for port 0.

    http_server.py --port 0 --log requests.jsonl [--mode ok]

Each log line is an object with "method", "path", "headers" (names in lower
case; repeated headers joined with ", ") and "body" (the request body as
UTF-8, invalid bytes replaced).

How a request is answered is the job of a responder, chosen by --mode. Only
"ok" (200 with an empty body) exists today. Further behaviours belong in
RESPONDERS with the options they need, e.g. serving files from a folder with
or without Content-Length, redirects, dropped connections, short or slow
bodies, and an HTTPS mode that wraps the listening socket with a given
certificate and key.

Standard library only: it runs with the distribution's /usr/bin/python3.
"""

import argparse
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def respond_ok(handler):
    handler.send_response(200)
    handler.send_header("Content-Length", "0")
    handler.end_headers()


RESPONDERS = {
    "ok": respond_ok,
}


class RequestLog:
    """Appends one JSON line per request; whole lines, flushed at once."""

    def __init__(self, path):
        self._path = path
        self._lock = threading.Lock()

    def append(self, record):
        line = json.dumps(record, ensure_ascii=False, sort_keys=True) + "\n"
        with self._lock, open(self._path, "a", encoding="utf-8") as out:
            out.write(line)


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
            "body": body.decode("utf-8", errors="replace"),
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
    args = parser.parse_args()

    try:
        server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    except OSError as error:
        print(f"http_server: cannot listen on port {args.port}: {error}", file=sys.stderr)
        return 1
    server.daemon_threads = True
    server.request_log = RequestLog(args.log)
    server.responder = RESPONDERS[args.mode]
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
