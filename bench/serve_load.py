"""The load of the serve benchmark, run inside the tool host's namespace: READERS clients
read GET /api/v1/modules over and over and STREAMS clients read the events, while a plan
is applied. Prints one JSON object: every request's time, the events each stream saw, the
plan's results.

    python3 serve_load.py PORT TOKEN PLAN_CSV READERS STREAMS"""

import http.client
import json
import sys
import threading
import time


def connect(port):
    return http.client.HTTPConnection("127.0.0.1", port, timeout=300)


def main():
    port, token, plan_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    readers, streams = int(sys.argv[4]), int(sys.argv[5])
    base = {"Host": f"127.0.0.1:{port}", "Authorization": f"Bearer {token}"}
    done = threading.Event()
    times, lock = [], threading.Lock()
    seen = [None] * streams
    start_id = None

    def call(conn, method, path, body=None, kind="application/json"):
        headers = dict(base)
        if body is not None:
            headers["Content-Type"] = kind
        conn.request(method, path, body=body, headers=headers)
        response = conn.getresponse()
        return response.status, response.read()

    # The start scan's end (the search's quiet time and the sweep), then the listing alone.
    conn = connect(port)
    deadline = time.monotonic() + 120
    while not json.loads(call(conn, "GET", "/api/v1/modules")[1])["scanned_at"]:
        if time.monotonic() > deadline:
            raise SystemExit("the start scan did not end")
        time.sleep(0.2)
    alone = []
    for _ in range(20):
        t = time.monotonic()
        status, body = call(conn, "GET", "/api/v1/modules")
        alone.append(time.monotonic() - t)
    rows = len(json.loads(body)["modules"])

    def reader():
        c = connect(port)
        while not done.is_set():
            t = time.monotonic()
            status, _ = call(c, "GET", "/api/v1/modules")
            with lock:
                times.append(time.monotonic() - t)

    def stream(index):
        c = connect(port)
        c.request("GET", "/api/v1/events", headers=dict(base, **{"Last-Event-ID": start_id}))
        response = c.getresponse()
        jobs, name = 0, None
        while True:
            line = response.fp.readline()
            if not line:
                break
            line = line.decode().rstrip("\n")
            if line.startswith("event: "):
                name = line[7:]
                jobs += name == "job"
                if name == "plan-done":
                    break
        seen[index] = jobs

    status, body = call(conn, "GET", "/api/v1/modules")
    # Every event from here on: the streams start from the newest id the server has.
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
    c.request("GET", "/api/v1/events", headers=dict(base, **{"Last-Event-ID": "0"}))
    r = c.getresponse()
    last = "0"
    try:
        while True:
            line = r.fp.readline()
            if not line:
                break
            if line.startswith(b"id: "):
                last = line[4:].decode().strip()
    except (TimeoutError, OSError):
        pass
    c.close()
    start_id = last

    plan = open(plan_file, encoding="utf-8").read()
    status, body = call(conn, "POST", "/api/v1/plans", plan, "text/csv")
    plan_id = json.loads(body)["id"]
    threads = [threading.Thread(target=stream, args=(i,)) for i in range(streams)]
    threads += [threading.Thread(target=reader) for _ in range(readers)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    t0 = time.monotonic()
    status, body = call(conn, "POST", f"/api/v1/plans/{plan_id}/apply", "{}")
    for t in threads[:streams]:
        t.join()
    applied = time.monotonic() - t0
    done.set()
    for t in threads[streams:]:
        t.join()
    status, body = call(conn, "GET", f"/api/v1/plans/{plan_id}")
    results = json.loads(body)["results"]
    json.dump({"rows": rows, "alone": alone, "times": times, "jobs_seen": seen,
               "applied": applied,
               "changed": sum(1 for r in results if r["result"] == "changed"),
               "results": len(results)}, sys.stdout)


if __name__ == "__main__":
    main()
