#!/usr/bin/env python3
"""Soak of the accelerator's proxy: mixed browser traffic against an upstream that misbehaves
on a schedule, with the proxy process's memory, descriptors and threads sampled every 10 s.

Runs inside the private namespaces that run.sh makes (see README.md). Roles:
  soak.py inner DURATION_S   set everything up, run the soak, print the table, check it
  soak.py upstream ...       the misbehaving upstream (started by `inner`)
"""

import argparse
import http.client
import json
import os
import random
import select
import signal
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import threading
import time

HOST = "store.steampowered.com"
UPSTREAM_IP = "127.0.0.2"
SMALL = 1024
BIG = 256 << 20
CHUNKED = 64 << 10
SAMPLE_EVERY = 10.0
# The upstream goes away for AWAY_FOR seconds at the start of every AWAY_EVERY seconds (the
# first time after AWAY_FIRST); a request failing in such a window, or within AWAY_GRACE after
# it, is explained by it.
AWAY_FIRST, AWAY_EVERY, AWAY_FOR, AWAY_GRACE = 150.0, 180.0, 15.0, 3.0
# Every FAULT_EVERY-th small request gets the next fault of FAULTS.
FAULT_EVERY = 10
FAULTS = ["reset", "503", "trickle", "stall-head", "reset-mid-body", "stall-body"]
# The client mix: kind=threads. "h1-keepalive" and "h1-new" send small and chunked requests on
# a kept or a new connection each; "h1-abort" reads part of a 256 MiB answer and drops the
# connection; "h1-big" reads 256 MiB answers whole; "h2" keeps one HTTP/2 connection with
# H2_STREAMS streams under way at once (small and chunked answers, and 256 MiB answers it
# resets with RST_STREAM after part of the body, keeping the connection).
DEFAULT_MIX = "h1-keepalive=4,h1-new=2,h1-abort=1,h1-big=1,h2=2"
H2_STREAMS = 6
# An HTTP/2 stream that makes no progress for this long is given up (the stalls above are 40 s;
# the proxy answers or resets them well before this).
H2_PATIENCE = 120.0


# ---------------------------------------------------------------------------------------------
# The upstream


class Upstream:
    def __init__(self, cert, key, log_path, start):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.log = open(log_path, "a", buffering=1)
        self.lock = threading.Lock()
        self.small_count = 0
        self.start = start
        self.block = random.Random(7).randbytes(1 << 20)

    def away(self, now):
        if self.start is None:
            return False  # the load has not begun
        t = now - self.start
        return t >= AWAY_FIRST and (t - AWAY_FIRST) % AWAY_EVERY < AWAY_FOR

    def record(self, soak_id, fault):
        with self.lock:
            self.log.write(json.dumps({"id": soak_id, "fault": fault, "t": time.time()}) + "\n")

    def serve(self):
        listener = None
        was_away = False
        while True:
            now = time.time()
            if self.away(now):
                if listener is not None:
                    listener.close()
                    listener = None
                if not was_away:
                    self.record(None, "away-begin")
                    was_away = True
                time.sleep(0.2)
                continue
            if was_away:
                self.record(None, "away-end")
                was_away = False
            if listener is None:
                listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                listener.bind((UPSTREAM_IP, 443))
                listener.listen(256)
            ready, _, _ = select.select([listener], [], [], 0.2)
            if ready:
                connection, _ = listener.accept()
                threading.Thread(target=self.connection, args=(connection,), daemon=True).start()

    def connection(self, raw):
        try:
            tls = self.context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        try:
            reader = tls.makefile("rb")
            while True:
                line = reader.readline(65536)
                if not line:
                    return
                if line in (b"\r\n", b"\n"):
                    continue
                method, target, _ = line.decode("latin-1").split(" ", 2)
                fields = {}
                while True:
                    field = reader.readline(65536)
                    if field in (b"\r\n", b"\n", b""):
                        break
                    name, _, value = field.decode("latin-1").partition(":")
                    fields[name.strip().lower()] = value.strip()
                if not self.answer(tls, method, target, fields.get("x-soak-id")):
                    return
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def reset(self, tls):
        tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        tls.close()

    def head(self, tls, status, length=None, chunked=False, reason="OK"):
        head = f"HTTP/1.1 {status} {reason}\r\nContent-Type: application/octet-stream\r\n"
        head += "Transfer-Encoding: chunked\r\n" if chunked else f"Content-Length: {length}\r\n"
        tls.sendall((head + "\r\n").encode())

    # Answers one request; False when the connection is to be dropped.
    def answer(self, tls, method, target, soak_id):
        path = target.split("?")[0]
        if self.away(time.time()):
            # Gone: the connections it had end too.
            self.record(soak_id, "upstream away")
            self.reset(tls)
            return False
        if path == "/big":
            self.head(tls, 200, BIG)
            view = memoryview(self.block)
            for _ in range(BIG // len(self.block)):
                tls.sendall(view)
            return True
        if path == "/chunked":
            self.head(tls, 200, chunked=True)
            piece = self.block[:4096]
            for _ in range(CHUNKED // len(piece)):
                tls.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
            tls.sendall(b"0\r\n\r\n")
            return True
        body = self.block[:SMALL]
        fault = None
        if path == "/small" and soak_id is not None:
            with self.lock:
                self.small_count += 1
                if self.small_count % FAULT_EVERY == 0:
                    fault = FAULTS[(self.small_count // FAULT_EVERY) % len(FAULTS)]
        if fault is not None:
            self.record(soak_id, fault)
        if fault == "reset":
            self.reset(tls)
            return False
        if fault == "503":
            tls.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")
            return True
        if fault == "stall-head":
            time.sleep(40)  # past the proxy's wait for an answer head
            return False
        if fault == "trickle":
            body = self.block[:8192]  # 1 KiB a second: slow, but above the low-speed limit
            self.head(tls, 200, len(body))
            for offset in range(0, len(body), 1024):
                tls.sendall(body[offset:offset + 1024])
                time.sleep(1)
            return True
        if fault == "reset-mid-body":
            self.head(tls, 200, len(body))
            tls.sendall(body[: len(body) // 2])
            time.sleep(0.05)
            self.reset(tls)
            return False
        if fault == "stall-body":
            self.head(tls, 200, len(body))
            tls.sendall(body[: len(body) // 2])
            time.sleep(40)  # past the low-speed rule of the proxy
            return False
        self.head(tls, 200, len(body))
        tls.sendall(body)
        return True


# ---------------------------------------------------------------------------------------------
# The browsers


class Browsers:
    def __init__(self, mix, context, results_path, stop_at):
        self.mix = mix
        self.context = context
        self.results = open(results_path, "w", buffering=1)
        self.lock = threading.Lock()
        self.stop_at = stop_at
        self.counter = 0
        self.local = threading.local()  # the last outcome on this browser's connection

    def next_id(self, kind):
        with self.lock:
            self.counter += 1
            return f"{kind}-{self.counter}"

    def record(self, soak_id, kind, outcome, started):
        entry = {"id": soak_id, "kind": kind, "outcome": outcome, "t0": started, "t": time.time(),
                 "after": getattr(self.local, "previous", None)}
        self.local.previous = f"{soak_id}: {outcome}"
        with self.lock:
            self.results.write(json.dumps(entry) + "\n")

    def connect(self):
        connection = http.client.HTTPSConnection(HOST, 443, context=self.context, timeout=120)
        connection.connect()
        return connection

    def exchange(self, connection, kind, path, keep, read_limit=None):
        soak_id = self.next_id(kind)
        started = time.time()
        headers = {"X-Soak-Id": soak_id}
        if not keep:
            headers["Connection"] = "close"
        try:
            connection.request("GET", path, headers=headers)
            response = connection.getresponse()
            if read_limit is not None and response.status == 200:
                got = 0
                while got < read_limit:
                    piece = response.read(min(1 << 20, read_limit - got))
                    if not piece:
                        break
                    got += len(piece)
                connection.close()  # the browser goes away mid-body
                self.record(soak_id, kind, "aborted-by-browser", started)
                return False
            got = 0
            while True:
                piece = response.read(1 << 20)
                if not piece:
                    break
                got += len(piece)
            expected = {"/small": SMALL, "/chunked": CHUNKED, "/big": BIG}[path]
            if response.status != 200:
                self.record(soak_id, kind, f"status {response.status}", started)
            elif got != expected and not (got == 8192 and path == "/small"):
                # A cut body ends the connection too (the proxy closed it to say so).
                self.record(soak_id, kind, f"short body {got}", started)
                return False
            else:
                self.record(soak_id, kind, "ok", started)
            return not response.will_close
        except (OSError, http.client.HTTPException, ssl.SSLError) as error:
            self.record(soak_id, kind, f"error {type(error).__name__}", started)
            connection.close()
            return False

    def run_kind(self, kind, seed):
        rnd = random.Random(seed)
        if kind == "h2":
            while time.time() < self.stop_at:
                H2Browser(self, kind, rnd).run()
            return
        connection = None
        while time.time() < self.stop_at:
            try:
                if connection is None:
                    connection = self.connect()
            except (OSError, ssl.SSLError) as error:
                self.record(self.next_id(kind), kind, f"error {type(error).__name__}", time.time())
                time.sleep(0.5)
                continue
            if kind == "h1-keepalive":
                path = "/chunked" if rnd.random() < 0.2 else "/small"
                keep = self.exchange(connection, kind, path, True)
            elif kind == "h1-new":
                self.exchange(connection, kind, "/small", False)
                keep = False
            elif kind == "h1-abort":
                self.exchange(connection, kind, "/big", True, rnd.randint(1 << 20, 64 << 20))
                keep = False
            elif kind == "h1-big":
                keep = self.exchange(connection, kind, "/big", True)
            else:
                raise SystemExit(f"unknown client kind {kind}")
            if not keep:
                connection.close()
                connection = None
                self.local.previous = None
            time.sleep(rnd.uniform(0.0, 0.05))
        if connection is not None:
            connection.close()

    def connect_h2(self):
        context = ssl.create_default_context()
        context.load_verify_locations(cadata=self.context_cadata)
        context.set_alpn_protocols(["h2"])
        raw = socket.create_connection((HOST, 443), timeout=10)
        tls = context.wrap_socket(raw, server_hostname=HOST)
        if tls.selected_alpn_protocol() != "h2":
            tls.close()
            raise ssl.SSLError(f"the proxy chose {tls.selected_alpn_protocol()!r}, not h2")
        return tls

    def start(self):
        threads = []
        for item in self.mix.split(","):
            kind, _, count = item.partition("=")
            for index in range(int(count or 1)):
                thread = threading.Thread(
                    target=self.run_kind, args=(kind, f"{kind}/{index}"), daemon=True)
                thread.start()
                threads.append(thread)
        return threads


class H2Browser:
    """One HTTP/2 connection kept as long as the proxy keeps it, with H2_STREAMS streams under
    way at once; each stream's outcome is recorded like an HTTP/1.1 request's."""

    def __init__(self, browsers, kind, rnd):
        self.browsers = browsers
        self.kind = kind
        self.rnd = rnd
        self.streams = {}  # stream id -> state of its request
        # After a failed request no new one starts for a moment, as a browser does not retry at
        # once (else a 502 answered at once while the upstream is away turns into a flood).
        self.pause_until = 0.0

    def fail_open(self, outcome):
        for state in self.streams.values():
            self.browsers.record(state["id"], self.kind, outcome, state["t0"])
        self.streams.clear()

    def open_stream(self, connection):
        roll = self.rnd.random()
        path, limit = "/small", None
        if roll < 0.05:
            path, limit = "/big", self.rnd.randint(1 << 20, 16 << 20)
        elif roll < 0.2:
            path = "/chunked"
        soak_id = self.browsers.next_id(self.kind)
        stream = connection.get_next_available_stream_id()
        connection.send_headers(stream, [(":method", "GET"), (":scheme", "https"),
                                         (":authority", HOST), (":path", path),
                                         ("x-soak-id", soak_id)], end_stream=True)
        self.streams[stream] = {"id": soak_id, "path": path, "limit": limit, "t0": time.time(),
                                "seen": time.time(), "status": None, "got": 0}

    def finish(self, stream, outcome):
        state = self.streams.pop(stream)
        self.browsers.record(state["id"], self.kind, outcome, state["t0"])
        if outcome not in ("ok", "aborted-by-browser"):
            self.pause_until = time.time() + self.rnd.uniform(0.1, 0.3)

    def run(self):
        """Serves one connection until it ends or the soak does."""
        import h2.config
        import h2.connection
        import h2.errors
        import h2.events

        try:
            tls = self.browsers.connect_h2()
        except (OSError, ssl.SSLError) as error:
            self.browsers.record(self.browsers.next_id(self.kind), self.kind,
                                 f"error {type(error).__name__}", time.time())
            time.sleep(0.5)
            return
        connection = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        connection.initiate_connection()
        connection.increment_flow_control_window(16 << 20)
        tls.sendall(connection.data_to_send())
        tls.settimeout(1.0)
        try:
            while True:
                now = time.time()
                while now < self.browsers.stop_at and now >= self.pause_until and \
                        len(self.streams) < H2_STREAMS:
                    self.open_stream(connection)
                if now >= self.browsers.stop_at and not self.streams:
                    connection.close_connection()
                    tls.sendall(connection.data_to_send())
                    return
                for stream, state in list(self.streams.items()):
                    if now - state["seen"] > H2_PATIENCE:
                        connection.reset_stream(stream, h2.errors.ErrorCodes.CANCEL)
                        self.finish(stream, "error no progress")
                tls.sendall(connection.data_to_send())
                tls.settimeout(1.0 if self.streams else 0.1)
                try:
                    data = tls.recv(1 << 16)
                except (socket.timeout, TimeoutError):
                    continue
                if not data:
                    self.fail_open("error connection closed")
                    return
                for event in connection.receive_data(data):
                    stream = getattr(event, "stream_id", None)
                    state = self.streams.get(stream)
                    if state is not None:
                        state["seen"] = time.time()
                    if isinstance(event, h2.events.ResponseReceived) and state is not None:
                        state["status"] = int(dict(event.headers)[":status"])
                    elif isinstance(event, h2.events.DataReceived):
                        connection.acknowledge_received_data(event.flow_controlled_length, stream)
                        if state is None:
                            continue
                        state["got"] += len(event.data)
                        if state["limit"] is not None and state["status"] == 200 and \
                                state["got"] >= state["limit"]:
                            # The browser leaves the answer mid-body; the connection stays.
                            connection.reset_stream(stream, h2.errors.ErrorCodes.CANCEL)
                            self.finish(stream, "aborted-by-browser")
                    elif isinstance(event, h2.events.StreamEnded) and state is not None:
                        expected = {"/small": SMALL, "/chunked": CHUNKED, "/big": BIG}[state["path"]]
                        if state["status"] != 200:
                            self.finish(stream, f"status {state['status']}")
                        elif state["got"] != expected and not (
                                state["got"] == 8192 and state["path"] == "/small"):
                            self.finish(stream, f"short body {state['got']}")
                        else:
                            self.finish(stream, "ok")
                    elif isinstance(event, h2.events.StreamReset) and state is not None:
                        self.finish(stream, f"stream reset {event.error_code}")
                    elif isinstance(event, h2.events.ConnectionTerminated):
                        self.fail_open(f"goaway {event.error_code}")
                        return
                tls.sendall(connection.data_to_send())
        except (OSError, ssl.SSLError) as error:
            self.fail_open(f"error {type(error).__name__}")
        except Exception as error:  # a protocol fault of the proxy's, seen by the h2 library
            self.fail_open(f"protocol error {type(error).__name__}: {error}")
        finally:
            tls.close()


# ---------------------------------------------------------------------------------------------
# The proxy process


def sample(pid):
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.split(":", 1) for line in status if ":" in line)
    rss_kib = int(fields["VmRSS"].split()[0])
    threads = int(fields["Threads"])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss_kib, fds, threads


def wait_for(check, seconds, what):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if check():
            return
        time.sleep(0.1)
    raise SystemExit(f"timed out waiting for {what}")


def port_open(address="127.0.0.1"):
    try:
        socket.create_connection((address, 443), timeout=1).close()
        return True
    except OSError:
        return False


def explain(results, faults, start):
    """Each failed request with the fault that explains it (None: unexplained)."""
    by_id = {f["id"]: f["fault"] for f in faults if f["id"] is not None}
    windows = []
    begin = None
    for f in faults:
        if f["fault"] == "away-begin":
            begin = f["t"]
        elif f["fault"] == "away-end" and begin is not None:
            windows.append((begin, f["t"]))
            begin = None
    if begin is not None:
        windows.append((begin, float("inf")))
    explained = []
    for r in results:
        if r["outcome"] in ("ok", "aborted-by-browser"):
            continue
        cause = by_id.get(r["id"])
        if cause is None:
            for b, e in windows:
                # The request was under way while the upstream was away.
                if r["t0"] <= e + AWAY_GRACE and r["t"] >= b:
                    cause = "upstream away"
                    break
        explained.append((r, cause))
    return explained


def table(samples, results, explained, start, duration):
    minutes = int(duration // 60) + (1 if duration % 60 else 0)
    causes = {}
    for r, cause in explained:
        minute = int((r["t"] - start) // 60)
        key = cause or "UNEXPLAINED: " + r["outcome"]
        causes.setdefault(minute, {}).setdefault(key, 0)
        causes[minute][key] += 1
    lines = ["| minute | RSS MiB (median/max) | fds (median/max) | threads (median/max) | ok | "
             "aborted by browser | failed (cause: count) |", "|---|---|---|---|---|---|---|"]
    medians = {}
    for minute in range(minutes):
        inside = [s for s in samples if minute * 60 <= s[0] - start < (minute + 1) * 60]
        ok = sum(1 for r in results if r["outcome"] == "ok" and int((r["t"] - start) // 60) == minute)
        aborted = sum(1 for r in results if r["outcome"] == "aborted-by-browser"
                      and int((r["t"] - start) // 60) == minute)
        failed = ", ".join(f"{k}: {v}" for k, v in sorted(causes.get(minute, {}).items())) or "-"
        if inside:
            rss = [s[1] / 1024 for s in inside]
            fds = [s[2] for s in inside]
            threads = [s[3] for s in inside]
            medians[minute] = (statistics.median(rss), statistics.median(fds),
                               statistics.median(threads))
            lines.append(f"| {minute + 1} | {medians[minute][0]:.1f} / {max(rss):.1f} | "
                         f"{medians[minute][1]:.0f} / {max(fds)} | "
                         f"{medians[minute][2]:.0f} / {max(threads)} | {ok} | {aborted} | {failed} |")
    return lines, medians


def inner(args):
    work = os.environ["SOAK_WORK"]
    out = os.environ["SOAK_OUT"]
    app = os.environ["SOAK_APP"]
    duration = args.duration
    start = time.time()
    upstream = subprocess.Popen(
        [sys.executable, __file__, "upstream", "--cert", f"{work}/pki/upstream.pem", "--key",
         f"{work}/pki/upstream.key", "--log", f"{out}/faults.jsonl"])
    wait_for(lambda: port_open(UPSTREAM_IP), 60, "the upstream to listen")
    env = dict(os.environ, HOME=f"{work}/home", LOCALAPPDATA=f"{work}/localappdata",
               XDG_RUNTIME_DIR=f"{work}/runtime")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    log = open(f"{out}/accelerator.log", "w")
    proxy = subprocess.Popen([f"{app}/VantroAccelerator", "--headless", "--start"], env=env,
                             stdout=log, stderr=subprocess.STDOUT, cwd=work)
    root = f"{work}/localappdata/Lumora/native-root-cert.der"
    try:
        wait_for(lambda: os.path.exists(root) and os.path.getsize(root) > 0 and port_open(), 300,
                 "the accelerator to listen")
    finally:
        subprocess.run(["cp", "-r", f"{work}/localappdata/Lumora/Logs", f"{out}/logs"])
    context = ssl.create_default_context()
    cadata = ssl.DER_cert_to_PEM_cert(open(root, "rb").read())
    context.load_verify_locations(cadata=cadata)
    begin = time.time()
    upstream.send_signal(signal.SIGUSR1)
    stop_at = begin + duration
    browsers = Browsers(args.mix, context, f"{out}/requests.jsonl", stop_at)
    browsers.context_cadata = cadata
    threads = browsers.start()
    samples = []
    with open(f"{out}/samples.csv", "w") as csv:
        csv.write("seconds,rss_kib,fds,threads\n")
        next_sample = begin
        while time.time() < stop_at:
            now = time.time()
            if now >= next_sample:
                rss, fds, count = sample(proxy.pid)
                samples.append((now, rss, fds, count))
                csv.write(f"{now - begin:.1f},{rss},{fds},{count}\n")
                csv.flush()
                next_sample += SAMPLE_EVERY
            if proxy.poll() is not None:
                raise SystemExit(f"the accelerator ended during the soak ({proxy.returncode})")
            time.sleep(0.2)
    # The browsers finish what they were doing (a stalled request takes up to 40 s).
    for thread in threads:
        thread.join(timeout=130)
    stopping = time.time()
    proxy.send_signal(signal.SIGTERM)
    try:
        proxy.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proxy.kill()
        proxy.wait()
    stop_seconds = time.time() - stopping
    upstream.kill()
    subprocess.run(["cp", "-r", f"{work}/localappdata/Lumora/Logs/.", f"{out}/logs/"])

    results = [json.loads(line) for line in open(f"{out}/requests.jsonl")]
    faults = [json.loads(line) for line in open(f"{out}/faults.jsonl")]
    explained = explain(results, faults, begin)
    lines, medians = table(samples, results, explained, begin, duration)
    unexplained = [r for r, cause in explained if cause is None]
    report = ["Soak of %d s, client mix %s" % (duration, args.mix), ""] + lines + [""]
    ok = sum(1 for r in results if r["outcome"] == "ok")
    report.append(f"requests: {len(results)}, ok {ok}, aborted by the browser "
                  f"{sum(1 for r in results if r['outcome'] == 'aborted-by-browser')}, "
                  f"failed {len(explained)} ({len(unexplained)} unexplained); faults injected "
                  f"{sum(1 for f in faults if f['id'] is not None)}, away windows "
                  f"{sum(1 for f in faults if f['fault'] == 'away-begin')}")
    checks = []
    # Growth: every later minute's median against the second minute's (the first minute warms
    # up caches and pools).
    if 1 in medians:
        base = medians[1]
        for minute, values in sorted(medians.items()):
            if minute <= 1:
                continue
            for name, value, first in zip(("RSS", "fds", "threads"), values, base):
                if value > first * 1.05:
                    checks.append(f"{name} in minute {minute + 1} is {value:.1f}, more than 5 % "
                                  f"over minute 2's {first:.1f}")
    for r in unexplained[:20]:
        checks.append(f"unexplained failure: {r}")
    if proxy.returncode != 0:
        checks.append(f"the accelerator ended with {proxy.returncode}")
    if stop_seconds >= 1.0:
        checks.append(f"stopping took {stop_seconds:.2f} s")
    report.append(f"stop after SIGTERM: {stop_seconds:.3f} s (exit status {proxy.returncode})")
    report.append("checks: " + ("all passed" if not checks else "FAILED"))
    report += ["  - " + c for c in checks]
    text = "\n".join(report)
    print(text)
    open(f"{out}/table.md", "w").write(text + "\n")
    return 0 if not checks else 1


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="role", required=True)
    run = sub.add_parser("inner")
    run.add_argument("duration", type=float)
    run.add_argument("--mix", default=DEFAULT_MIX)
    up = sub.add_parser("upstream")
    up.add_argument("--cert")
    up.add_argument("--key")
    up.add_argument("--log")
    args = parser.parse_args()
    if args.role == "upstream":
        upstream = Upstream(args.cert, args.key, args.log, None)

        # The fault schedule's clock starts when the browsers start (SIGUSR1).
        def begin(*_):
            upstream.start = time.time()

        signal.signal(signal.SIGUSR1, begin)
        upstream.serve()
        return 0
    return inner(args)


if __name__ == "__main__":
    sys.exit(main())
