"""The test's HTTP client of e2r-fleet serve, run inside the tool host's namespace (so that
127.0.0.1 is the namespace's own). One request from a JSON description on standard input;
the answer as JSON on standard output: status, headers (lowercase names), body as text.

    {"port": 8021, "method": "GET", "path": "/api/v1/modules", "headers": {...},
     "body": "...", "events": 0, "content_length": null, "chunked_bytes": 0}

`events` > 0: read that many events from the stream (or until it ends, or until one named
`until`) as a list of {"id", "event", "data"}. `content_length`: send that header and no body (a body refused at
its bound before it is read). `chunked_bytes`: send a chunked body of that many bytes."""

import http.client
import json
import select
import socket
import sys


def read_events(response, count, until=None):
    events, current = [], {}
    while len(events) < count:
        try:
            line = response.fp.readline()
        except (socket.timeout, TimeoutError):
            break
        if not line:
            break
        line = line.decode().rstrip("\n")
        if not line:
            if current:
                events.append(current)
                if current.get("event") == until:
                    break
            current = {}
        elif line.startswith(":"):
            continue
        else:
            key, _, value = line.partition(": ")
            current[key] = value
    return events


def main():
    ask = json.load(sys.stdin)
    conn = http.client.HTTPConnection("127.0.0.1", ask["port"], timeout=ask.get("timeout", 60))
    headers = ask.get("headers", {})
    body = ask.get("body")
    if ask.get("content_length") is not None:
        conn.putrequest(ask["method"], ask["path"], skip_host=True, skip_accept_encoding=True)
        for k, v in headers.items():
            conn.putheader(k, v)
        conn.putheader("Content-Length", str(ask["content_length"]))
        conn.endheaders()
    elif ask.get("chunked_bytes"):
        conn.putrequest(ask["method"], ask["path"], skip_host=True, skip_accept_encoding=True)
        for k, v in headers.items():
            conn.putheader(k, v)
        conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()
        left, piece = ask["chunked_bytes"], b"x" * 65536
        try:
            while left > 0:
                # Stop once the server has answered: it refuses at the bound, mid-body.
                if select.select([conn.sock], [], [], 0)[0]:
                    break
                n = min(left, len(piece))
                conn.send(b"%x\r\n" % n + piece[:n] + b"\r\n")
                left -= n
            conn.send(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            pass  # the server answered and closed before the rest was sent
    else:
        conn.putrequest(ask["method"], ask["path"], skip_host=True, skip_accept_encoding=True)
        for k, v in headers.items():
            conn.putheader(k, v)
        data = body.encode() if body is not None else b""
        if body is not None or ask["method"] in ("POST", "PUT"):
            conn.putheader("Content-Length", str(len(data)))
        conn.endheaders(data if data else None)
    response = conn.getresponse()
    out = {"status": response.status,
           "headers": {k.lower(): v for k, v in response.getheaders()}}
    if ask.get("events"):
        out["events"] = read_events(response, ask["events"], ask.get("until"))
    else:
        out["body"] = response.read().decode()
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
