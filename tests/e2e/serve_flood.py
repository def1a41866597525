"""Hostile and heavy clients of e2r-fleet serve, run inside the tool host's namespace (so that
127.0.0.1 is the namespace's own). A JSON description on standard input, the findings as
JSON on standard output:

    {"port": 8021, "token": "...",
     "flood": 1100,      # connections that send the start of a request line and stop
     "requests": 20,     # then real requests, each on a connection of its own
     "readers": 0, "seconds": 0,  # or: readers on kept-alive connections for that long
     "reconnect": false, # flood connections the server closed are opened again
     "slow": false,      # instead: a slow header, a slow body and an idle connection
     "applies": 0, "mac": "...",  # instead: that many plans renaming the module, each
                                  # checked, applied and awaited, the readers beside them
     "streams": 0,       # instead: that many event streams opened and held, their statuses
     "header_bytes": 0}  # and then one request with a header of that many bytes

The flood's connections are held until the real requests are done."""

import http.client
import json
import resource
import socket
import sys
import threading
import time


def hold_flood(port, count):
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.sendall(b"GET / HTTP/1.1\r\n")
        held.append(s)
    return held


def closed_by_server(s):
    s.setblocking(False)
    try:
        return s.recv(4096) == b"" or True  # bytes (an answer) or the end: the server spoke
    except BlockingIOError:
        return False
    except OSError:
        return True


def request(port, token, conn=None):
    own = conn is None
    conn = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    t = time.monotonic()
    conn.request("GET", "/api/v1/modules",
                 headers={"Host": f"127.0.0.1:{port}", "Authorization": f"Bearer {token}"})
    response = conn.getresponse()
    response.read()
    took = time.monotonic() - t
    if own:
        conn.close()
    return response.status, took


def raw_answer(s):
    """The status of the server's answer on a raw socket, or None when it closed unanswered."""
    data = b""
    try:
        while b"\r\n" not in data:
            piece = s.recv(4096)
            if not piece:
                break
            data += piece
    except OSError:
        pass
    if not data.startswith(b"HTTP/1.1 "):
        return None
    return int(data.split(b" ")[1])


def slow_clients(port, token):
    """A header begun and never ended, a body promised and cut short, a connection that
    never sends: each waits for what the server does about it."""
    host = f"Host: 127.0.0.1:{port}\r\nAuthorization: Bearer {token}\r\n".encode()
    out = {}

    def header():
        s = socket.create_connection(("127.0.0.1", port), timeout=300)
        s.sendall(b"GET /api/v1/modules HTTP/1.1\r\n" + host)
        t = time.monotonic()
        out["header"] = raw_answer(s)
        out["header_s"] = time.monotonic() - t

    def body():
        s = socket.create_connection(("127.0.0.1", port), timeout=300)
        s.sendall(b"POST /api/v1/scan HTTP/1.1\r\n" + host +
                  b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"ex")
        t = time.monotonic()
        out["body"] = raw_answer(s)
        out["body_s"] = time.monotonic() - t

    def idle():
        s = socket.create_connection(("127.0.0.1", port), timeout=300)
        t = time.monotonic()
        try:
            out["idle_bytes"] = len(s.recv(4096))
        except OSError:
            out["idle_bytes"] = -1
        out["idle_s"] = time.monotonic() - t

    threads = [threading.Thread(target=f) for f in (header, body, idle)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


def readers(port, token, count, seconds, stop_flood):
    times, statuses, lock = [], [], threading.Lock()
    end = time.monotonic() + seconds

    def read():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        while time.monotonic() < end:
            try:
                status, took = request(port, token, conn)
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
                status, took = None, 0.0
            with lock:
                statuses.append(status)
                times.append(took)
        conn.close()

    threads = [threading.Thread(target=read) for _ in range(count)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop_flood.set()
    return statuses, times, time.monotonic() - t0


def applies(port, token, count, mac, reader_count):
    """`count` plans that rename the module, one after the other, while readers read."""
    base = {"Host": f"127.0.0.1:{port}", "Authorization": f"Bearer {token}"}
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

    def call(method, path, body=None, kind="application/json"):
        headers = dict(base, **({"Content-Type": kind} if body is not None else {}))
        conn.request(method, path, body=body, headers=headers)
        response = conn.getresponse()
        return response.status, json.loads(response.read() or b"null")

    stop = threading.Event()
    statuses, lock = [], threading.Lock()

    def read():
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        while not stop.is_set():
            status, _ = request(port, token, c)
            with lock:
                statuses.append(status)
        c.close()

    threads = [threading.Thread(target=read) for _ in range(reader_count)]
    for t in threads:
        t.start()
    results = []
    try:
        for n in range(count):
            status, plan = call("POST", "/api/v1/plans", f"mac,name\n{mac},Loop-{n}\n", "text/csv")
            if status != 200:
                results.append(f"plan {status}")
                continue
            status, _ = call("POST", f"/api/v1/plans/{plan['id']}/apply", "{}")
            while True:
                _, state = call("GET", f"/api/v1/plans/{plan['id']}")
                if state["state"] == "done":
                    break
                time.sleep(0.01)
            results.append(state["results"][0]["result"])
    finally:
        stop.set()
        for t in threads:
            t.join()
    return {"results": results, "reads": statuses}


def streams_and_header(port, token, count, header_bytes):
    """The statuses of `count` event streams opened one after the other and held, then of
    a request whose header is `header_bytes` long."""
    head = (f"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Authorization: Bearer {token}\r\n\r\n").encode()
    held, statuses = [], []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=120)
        s.sendall(head)
        statuses.append(raw_answer(s))
        held.append(s)
    big = socket.create_connection(("127.0.0.1", port), timeout=120)
    big.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Pad: ".encode() +
                b"x" * header_bytes + b"\r\n\r\n")
    header = raw_answer(big)
    for s in held + [big]:
        s.close()
    return {"streams": statuses, "header": header}


def main():
    ask = json.load(sys.stdin)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    port, token = ask["port"], ask["token"]
    if ask.get("slow"):
        json.dump({"slow": slow_clients(port, token)}, sys.stdout)
        return
    if ask.get("streams"):
        json.dump(streams_and_header(port, token, ask["streams"], ask["header_bytes"]),
                  sys.stdout)
        return
    if ask.get("applies"):
        json.dump(applies(port, token, ask["applies"], ask["mac"], ask.get("readers", 0)),
                  sys.stdout)
        return
    held = hold_flood(port, ask.get("flood", 0))
    stop_flood = threading.Event()
    reopened = [0]

    def keep_flooding():
        while not stop_flood.wait(0.2):
            for i, s in enumerate(held):
                if closed_by_server(s):
                    s.close()
                    try:
                        held[i] = hold_flood(port, 1)[0]
                        reopened[0] += 1
                    except OSError:
                        pass

    flooder = threading.Thread(target=keep_flooding)
    if ask.get("reconnect"):
        flooder.start()
    out = {"flood": len(held)}
    if ask.get("readers"):
        statuses, times, took = readers(port, token, ask["readers"], ask["seconds"], stop_flood)
        out.update(statuses=statuses, times=times, seconds=took)
    else:
        out["answers"] = [request(port, token) for _ in range(ask.get("requests", 0))]
    stop_flood.set()
    if flooder.is_alive():
        flooder.join()
    out["reopened"] = reopened[0]
    out["closed_by_server"] = sum(1 for s in held if closed_by_server(s))
    for s in held:
        s.close()
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
