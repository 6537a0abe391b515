#!/usr/bin/env python3
"""Page-load benchmark, inner stage. run.sh starts this as the first process of private network,
mount and PID namespaces (do not run it by hand): it builds the origin, the delay relays and the
trusted roots, runs every browser session and prints the tables. See README.md."""
import argparse
import datetime
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

ORIGIN_IP = "127.0.0.2"
MAIN_RELAY = "127.0.0.10"  # the path to the origin, at the RTT of the row
SLOW_RELAY, SLOW_RTT = "127.0.0.20", 250  # slow-default scenario: the name's default address
FAST_RELAY, FAST_RTT = "127.0.0.21", 40  # slow-default scenario: the pool's address
PAGE_HOST = "store.steampowered.com"
STATIC_HOST = "store.akamai.steamstatic.com"
COMMUNITY_HOST = "steamcommunity.com"
HOSTS = (PAGE_HOST, STATIC_HOST, COMMUNITY_HOST)
PAGE_URL = f"https://{PAGE_HOST}/"
SUBRESOURCES = 60  # 5 style sheets, 10 scripts, 45 images
READY_LINE = "原生 Steam 加速已启动"  # the headless start has finished
MODES = ("direct", "nginx", "accelerator")


def log(text):
    print(text, file=sys.stderr, flush=True)


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kwargs).stdout


def wait_port(ip, port, seconds=20, process=None):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"process for {ip}:{port} exited with {process.returncode}")
        try:
            socket.create_connection((ip, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {ip}:{port}")


def stop_process(process, sig=signal.SIGTERM, seconds=20):
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, sig)
        process.wait(seconds)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    except ProcessLookupError:
        pass


# ---- content ------------------------------------------------------------------------------------

def sized(rnd, low, high):
    """A size between low and high bytes, log-uniform: many small objects, a few large ones."""
    return int(round(low * (high / low) ** rnd.random()))


def text_block(rnd, size, line):
    out = []
    total = 0
    while total < size:
        piece = line(rnd)
        out.append(piece)
        total += len(piece)
    return "".join(out)[:size]


WORDS = ("game sale wishlist review player steam discount bundle demo update community "
         "workshop market trading card achievement friends library store news").split()


def make_site(www, seed):
    """A store-like page: 60 KB of HTML on the store host, 5 style sheets and 10 scripts on the
    static host, 30 capsule images there and 15 avatars on the community host. Sizes come from a
    generator seeded with `seed`, so every run serves the same bytes."""
    rnd = random.Random(seed)
    files = {}
    css_names = ["shared_global", "buttons", "store", "header", "home"]
    css = [f"/public/shared/css/{name}.css" for name in css_names]  # shared_global: the probe path
    js = [f"/public/shared/javascript/{name}.js" for name in
          ("jquery", "prototype", "tooltip", "shared_global", "main", "dynamicstore", "home",
           "carousel", "broadcast", "application")]
    capsules = [f"/public/images/apps/{100 + i * 10}/capsule_616x353.jpg" for i in range(30)]
    avatars = [f"/public/images/avatars/{rnd.getrandbits(64):016x}_medium.jpg" for _ in range(15)]
    for path in css:
        files[path] = text_block(rnd, sized(rnd, 6000, 60000), lambda r: (
            f".c{r.getrandbits(24):06x} {{ margin: {r.randint(0, 20)}px; "
            f"color: #{r.getrandbits(24):06x}; }}\n")).encode()
    for path in js:
        files[path] = text_block(rnd, sized(rnd, 8000, 180000), lambda r: (
            f"var v{r.getrandbits(32):08x} = \"{' '.join(r.choice(WORDS) for _ in range(8))}\";\n"
        )).encode()
    for path in capsules:
        files[path] = b"\xff\xd8\xff\xe0" + rnd.randbytes(sized(rnd, 8000, 90000))
    for path in avatars:
        files[path] = b"\xff\xd8\xff\xe0" + rnd.randbytes(sized(rnd, 2000, 16000))

    static = f"https://{STATIC_HOST}"
    community = f"https://{COMMUNITY_HOST}"
    head = ["<!doctype html><html><head><meta charset=\"utf-8\"><title>Store</title>"
            "<link rel=\"icon\" href=\"data:,\">\n"]
    head += [f"<link rel=\"stylesheet\" href=\"{static}{p}\">\n" for p in css]
    head += [f"<script src=\"{static}{p}\"></script>\n" for p in js[:6]]
    head.append("</head><body>\n")
    images = [f"{static}{p}" for p in capsules] + [f"{community}{p}" for p in avatars]
    rnd.shuffle(images)
    tail = [f"<script src=\"{static}{p}\"></script>\n" for p in js[6:]] + ["</body></html>\n"]
    fixed = sum(len(x) for x in head + tail) + sum(len(i) + 40 for i in images)
    filler_each = max(0, (60 * 1024 - fixed) // len(images))
    body = []
    for index, url in enumerate(images):
        body.append(f"<div class=\"item i{index}\"><img src=\"{url}\" width=\"184\" height=\"69\">")
        body.append(text_block(rnd, filler_each, lambda r: (
            f"<span>{' '.join(r.choice(WORDS) for _ in range(6))}</span> ")))
        body.append("</div>\n")
    files["/index.html"] = "".join(head + body + tail).encode()
    for path, data in files.items():
        full = os.path.join(www, path.lstrip("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        os.chmod(full, 0o644)
    return {"html": len(files["/index.html"]), "objects": len(files) - 1,
            "bytes": sum(len(d) for d in files.values())}


# ---- certificates -------------------------------------------------------------------------------

def make_pki(pki, groups):
    """Two test roots: the origin's (standing in for the public PKI) and the nginx peer's (standing
    in for a local proxy's root). One origin certificate per host with its upstream names, as a
    CDN serves each customer under its own certificate; one peer certificate for all hosts."""
    os.makedirs(pki, exist_ok=True)
    newkey = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]

    def root(name, cn):
        run(["openssl", "req", "-x509", *newkey, "-nodes", "-days", "7", "-subj", f"/CN={cn}",
             "-keyout", f"{pki}/{name}.key", "-out", f"{pki}/{name}.crt",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"])

    def leaf(name, ca, names):
        ext = f"{pki}/{name}.ext"
        with open(ext, "w") as f:
            f.write("subjectAltName=" + ",".join(f"DNS:{n}" for n in names) + "\n"
                    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n")
        run(["openssl", "req", *newkey, "-nodes", "-subj", f"/CN={names[0]}",
             "-keyout", f"{pki}/{name}.key", "-out", f"{pki}/{name}.csr"])
        run(["openssl", "x509", "-req", "-in", f"{pki}/{name}.csr", "-CA", f"{pki}/{ca}.crt",
             "-CAkey", f"{pki}/{ca}.key", "-CAcreateserial", "-days", "7",
             "-out", f"{pki}/{name}.crt", "-extfile", ext])

    root("origin-ca", "Bench Page Load Origin Root")
    root("peer-ca", "Bench Page Load Peer Root")
    for index, names in enumerate(groups):
        leaf(f"origin{index}", "origin-ca", names)
    leaf("peer", "peer-ca", list(HOSTS))
    for name in os.listdir(pki):
        os.chmod(os.path.join(pki, name), 0o644)


def make_nssdb(home, pki):
    """The browser profile's NSS database, trusting the origin's and the peer's roots (the
    accelerator adds its own root there itself when it starts with this HOME)."""
    db = os.path.join(home, ".pki", "nssdb")
    os.makedirs(db, exist_ok=True)
    run(["certutil", "-N", "-d", f"sql:{db}", "--empty-password"])
    for nick, ca in (("Bench Origin Root", "origin-ca"), ("Bench Peer Root", "peer-ca")):
        run(["certutil", "-A", "-d", f"sql:{db}", "-n", nick, "-t", "C,,", "-a",
             "-i", f"{pki}/{ca}.crt"])


# ---- nginx --------------------------------------------------------------------------------------

def nginx_head(work, name):
    tmp = f"{work}/tmp/{name}"
    os.makedirs(tmp, exist_ok=True)
    return f"""worker_processes 1;
pid {work}/run/{name}.pid;
error_log {work}/logs/{name}.err warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  types {{ text/html html; text/css css; application/javascript js; image/jpeg jpg; }}
  default_type application/octet-stream;
  sendfile on;
  keepalive_timeout 75s;
  keepalive_requests 100000;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:{name}:10m;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
"""


def nginx_origin(work, pki, groups):
    """The CDN: TLS, HTTP/2 and HTTP/1.1, keep-alive, one certificate per host chosen by SNI.
    TLS records of 4 KB: nginx's default 16 KB record is larger than the initial congestion
    window (10 segments), so the first record of every response, and the response head in it,
    could only be read one round trip later; CDNs size their first records to fit."""
    conf = nginx_head(work, "origin").replace("  ssl_protocols", "  ssl_buffer_size 4k;\n  ssl_protocols")
    for index, names in enumerate(groups):
        conf += f"""  server {{
    listen {ORIGIN_IP}:443 ssl http2;
    server_name {' '.join(names)};
    ssl_certificate {pki}/origin{index}.crt;
    ssl_certificate_key {pki}/origin{index}.key;
    root {work}/www;
    index index.html;
  }}
"""
    return conf + "}\n"


def nginx_peer(work, pki):
    """nginx in the accelerator's place: HTTP/2 to the browser, one certificate for the three
    hosts, an upstream keep-alive pool per host to the origin's relay with SNI and Host of the
    request's host, the upstream certificate verified."""
    conf = nginx_head(work, "peer")
    conf += "  map $host $upstream_pool {\n"
    for index, host in enumerate(HOSTS):
        conf += f"    {host} pool{index};\n"
    conf += "  }\n"
    for index, _ in enumerate(HOSTS):
        conf += f"""  upstream pool{index} {{
    server {MAIN_RELAY}:443;
    keepalive 32;
    keepalive_requests 100000;
    keepalive_timeout 60s;
  }}
"""
    conf += f"""  server {{
    listen 127.0.0.1:443 ssl http2;
    server_name {' '.join(HOSTS)};
    ssl_certificate {pki}/peer.crt;
    ssl_certificate_key {pki}/peer.key;
    location / {{
      proxy_pass https://$upstream_pool;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $host;
      proxy_ssl_server_name on;
      proxy_ssl_name $host;
      proxy_ssl_verify on;
      proxy_ssl_verify_depth 2;
      proxy_ssl_trusted_certificate {pki}/origin-ca.crt;
      proxy_ssl_session_reuse on;
      proxy_buffer_size 16k;
      proxy_buffers 16 16k;
      proxy_busy_buffers_size 64k;
    }}
  }}
}}
"""
    return conf


def start_nginx(work, name, conf):
    path = f"{work}/{name}.conf"
    with open(path, "w") as f:
        f.write(conf)
    return subprocess.Popen(["nginx", "-c", path, "-e", f"{work}/logs/{name}.err",
                             "-g", "daemon off;"], start_new_session=True)


# ---- the accelerator ----------------------------------------------------------------------------

def rules_for(source_dir):
    with open(os.path.join(source_dir, "steam-rules.json"), encoding="utf-8") as f:
        rules = {rule["Host"]: rule for rule in json.load(f)}
    missing = [h for h in HOSTS if h not in rules or rules[h].get("Intercept", True) is False]
    if missing:
        raise RuntimeError(f"not intercepted by the rules in {source_dir}: {missing}")
    return [rules[h] for h in HOSTS]


def names_of(rule):
    names = [rule["Host"]]
    for key in ("UpstreamHost", "SniHost"):
        if rule.get(key) and rule[key] not in names:
            names.append(rule[key])
    return names


def prepare_app(source, target, rules, pool, origin_ca):
    """A copy of the application folder whose only rules are the three hosts, whose pool for
    their providers holds `pool` alone, with no DNS-over-HTTPS resolvers, and which trusts the
    origin's root."""
    shutil.copytree(source, target, symlinks=True)
    with open(origin_ca) as src, open(f"{target}/cacert.pem", "a") as dst:
        dst.write("\n" + src.read())
    with open(f"{target}/steam-rules.json", "w", encoding="utf-8") as f:
        json.dump(rules, f, indent=2, ensure_ascii=False)
    with open(f"{target}/cdn-ip-pools.json", "w") as f:
        json.dump({rule["Provider"]: [pool] for rule in rules}, f, indent=2)
    with open(f"{target}/appsettings.json", encoding="utf-8") as f:
        settings = json.load(f)
    settings["Network"]["DnsProviders"] = []
    with open(f"{target}/appsettings.json", "w", encoding="utf-8") as f:
        json.dump(settings, f, indent=2, ensure_ascii=False)


class Accelerator:
    def __init__(self, work, home):
        self.work, self.home = work, home
        self.data = f"{work}/localappdata"
        self.process = None
        self.count = 0
        for folder in (self.data, f"{work}/runtime", f"{work}/app-cwd"):
            os.makedirs(folder, exist_ok=True)

    def start(self, app_dir, out):
        """Starts the application with an empty endpoint cache (it must find its endpoints) and
        returns the seconds until its start has finished."""
        self.count += 1
        cache = f"{self.data}/Lumora/native-endpoint-cache.json"
        if os.path.exists(cache):
            os.unlink(cache)
        env = {"PATH": os.environ["PATH"], "HOME": self.home, "LOCALAPPDATA": self.data,
               "XDG_RUNTIME_DIR": f"{self.work}/runtime", "LANG": "C.UTF-8"}
        self.log_path = f"{out}/accelerator-{self.count}.log"
        began = time.monotonic()
        with open(self.log_path, "wb") as log_file:
            self.process = subprocess.Popen(
                [f"{app_dir}/VantroAccelerator", "--headless", "--start"], cwd=f"{self.work}/app-cwd",
                env=env, stdout=log_file, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                start_new_session=True)
        deadline = began + 90
        while time.monotonic() < deadline:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                if READY_LINE in f.read():
                    return time.monotonic() - began
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        self.stop()
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            tail = f.read()[-2000:]
        raise RuntimeError(f"the accelerator did not start ({self.log_path}):\n{tail}")

    def stop(self):
        stop_process(self.process)
        self.process = None


# ---- sessions -----------------------------------------------------------------------------------

class Relays:
    def __init__(self, work):
        self.control = f"{work}/run/relay.sock"
        self.process = None

    def start(self, rtt, out):
        self.stop()
        target = f"{ORIGIN_IP}:443"
        self.log = open(f"{out}/relay.log", "a")
        self.process = subprocess.Popen(
            [sys.executable, f"{HERE}/relay.py", "--control", self.control,
             "--connection-log", f"{out}/relay-connections.jsonl",
             "--listen", f"main={MAIN_RELAY}:443,{rtt},{target}",
             "--listen", f"slow={SLOW_RELAY}:443,{SLOW_RTT},{target}",
             "--listen", f"fast={FAST_RELAY}:443,{FAST_RTT},{target}"],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        for ip in (MAIN_RELAY, SLOW_RELAY, FAST_RELAY):
            wait_port(ip, 443, process=self.process)
        while not os.path.exists(self.control):
            time.sleep(0.02)

    def stop(self):
        stop_process(self.process)
        self.process = None


def session(a, ctx, scenario, mode, rtt, rep):
    """One fresh browser: a cold visit, then a warm one. Returns the visits' records."""
    server, started = None, None
    if mode == "direct":
        browser_ip = MAIN_RELAY if scenario == "main" else SLOW_RELAY
    else:
        browser_ip = "127.0.0.1"
    try:
        if mode == "accelerator":
            app = ctx["apps"][scenario]
            started = ctx["accelerator"].start(app, a.out)
        elif mode == "nginx":
            server = start_nginx(ctx["work"], "peer", nginx_peer(ctx["work"], ctx["pki"]))
            wait_port("127.0.0.1", 443, process=server)
        profile = f"{ctx['work']}/profiles/{scenario}-{mode}-{rtt}-{rep}"
        os.makedirs(profile)
        config = {
            "url": PAGE_URL, "userDataDir": profile, "home": ctx["home"],
            "resolverRules": ", ".join(f"MAP {host} {browser_ip}" for host in HOSTS),
            "relayControl": ctx["relays"].control, "pauseMs": a.pause_ms,
            "visits": ["cold", "warm"],
        }
        p = subprocess.run(["node", f"{HERE}/visit.mjs", json.dumps(config)], cwd=HERE,
                           capture_output=True, text=True, timeout=300)
        if p.returncode != 0:
            raise RuntimeError(f"browser session failed:\n{p.stderr[-3000:]}")
        shutil.rmtree(profile, ignore_errors=True)
    finally:
        if mode == "accelerator":
            ctx["accelerator"].stop()
        stop_process(server)
        if server is not None:
            wait_gone("127.0.0.1", 443)
    records = []
    for line in p.stdout.splitlines():
        v = json.loads(line)
        before, after = v.pop("relayBefore"), v.pop("relayAfter")
        per_relay = {name: {"new": after[name]["accepted"] - before[name]["accepted"],
                            "open_before": before[name]["open"],
                            "bytes_down": after[name]["bytes_down"] - before[name]["bytes_down"]}
                     for name in after}
        v.update(scenario=scenario, mode=mode, rtt=rtt, rep=rep, start_s=started,
                 relays=per_relay,
                 upstream_new=sum(r["new"] for r in per_relay.values()),
                 upstream_open_before=sum(r["open_before"] for r in per_relay.values()))
        records.append(v)
    return records


def wait_gone(ip, port):
    for _ in range(200):
        try:
            socket.create_connection((ip, port), timeout=1).close()
        except OSError:
            return
        time.sleep(0.05)


# ---- tables -------------------------------------------------------------------------------------

def pick(records, **match):
    return [r for r in records if all(r[k] == v for k, v in match.items())]


def spread(values):
    if not values:
        return "–"
    med = statistics.median(values)
    if len(values) == 1:
        return f"{med:.0f}"
    return f"{med:.0f} ({min(values):.0f}–{max(values):.0f})"


def ratio(a, b):
    if not a or not b:
        return "–"
    return f"{statistics.median(a) / statistics.median(b):.2f}"


def med(values, fmt="{:.0f}"):
    return fmt.format(statistics.median(values)) if values else "–"


def tables(records, a):
    out = []
    main = [r for r in records if r["scenario"] == "main"]
    modes = [m for m in MODES if m in a.modes]
    if main:
        for key, title in (("load", "`load` event"),
                           ("lastEnd", "last subresource's responseEnd (Resource Timing)")):
            out.append(f"\n{title}, ms after navigation start: median (min–max) of "
                       f"{a.reps} repetitions; ratios of the medians\n")
            out.append("| RTT ms | visit | " + " | ".join(modes) + " | acc/direct | acc/nginx |")
            out.append("|---:|---|" + "---:|" * len(modes) + "---:|---:|")
            for rtt in a.rtts:
                for visit in ("cold", "warm"):
                    values = {m: [r[key] for r in pick(main, rtt=rtt, visit=visit, mode=m)]
                              for m in modes}
                    cells = [spread(values[m]) for m in modes]
                    acc = values.get("accelerator")
                    out.append(f"| {rtt} | {visit} | " + " | ".join(cells) +
                               f" | {ratio(acc, values.get('direct'))}"
                               f" | {ratio(acc, values.get('nginx'))} |")
        out.append("\nconnections (medians): browser side = distinct connections that carried the "
                   "page's responses (CDP connectionId); upstream = connections the relay "
                   "accepted during the visit [+ open when the visit began]; protocol the "
                   "browser spoke\n")
        out.append("| RTT ms | visit | " + " | ".join(f"{m} browser / upstream" for m in modes)
                   + " | protocols |")
        out.append("|---:|---|" + "---:|" * len(modes) + "---|")
        for rtt in a.rtts:
            for visit in ("cold", "warm"):
                cells, protos = [], []
                for m in modes:
                    rs = pick(main, rtt=rtt, visit=visit, mode=m)
                    if not rs:
                        cells.append("–")
                        continue
                    cells.append(f"{med([r['browserConnections'] for r in rs])} / "
                                 f"{med([r['upstream_new'] for r in rs])} "
                                 f"[+{med([r['upstream_open_before'] for r in rs])}]")
                    protos.append(f"{m[:3]} " + ",".join(sorted({p for r in rs
                                                                 for p in r['protocols']})))
                out.append(f"| {rtt} | {visit} | " + " | ".join(cells) + " | "
                           + "; ".join(protos) + " |")
        out.append("\nwhere the requests' time goes (CDP timing of the 61 requests; medians over the "
                   "repetitions): blocked = issued by the page until sent (the browser's own "
                   "request scheduling, waiting for a connection or a free one, connection and "
                   "TLS set-up), median / max over the "
                   "requests; waiting = sent until the response head, median / max; requests "
                   "that set up a new connection\n")
        out.append("| RTT ms | visit | " + " | ".join(f"{m} blocked; waiting; new" for m in modes)
                   + " |")
        out.append("|---:|---|" + "---:|" * len(modes))
        for rtt in a.rtts:
            for visit in ("cold", "warm"):
                cells = []
                for m in modes:
                    rs = [r for r in pick(main, rtt=rtt, visit=visit, mode=m)
                          if r.get("blockedMedian") is not None]
                    if not rs:
                        cells.append("–")
                        continue
                    cells.append(f"{med([r['blockedMedian'] for r in rs])} / "
                                 f"{med([r['blockedMax'] for r in rs])}; "
                                 f"{med([r['waitingMedian'] for r in rs])} / "
                                 f"{med([r['waitingMax'] for r in rs])}; "
                                 f"{med([r['newConnectionRequests'] for r in rs])}")
                out.append(f"| {rtt} | {visit} | " + " | ".join(cells) + " |")
    slow = [r for r in records if r["scenario"] == "slow-default"]
    if slow:
        out.append(f"\nslow default: the names' default address behind a {SLOW_RTT} ms path, the "
                   f"pool's behind a {FAST_RTT} ms one; ms, median (min–max) of {a.reps}\n")
        out.append("| visit | direct load | accelerator load | acc/direct | direct last end | "
                   "accelerator last end | accelerator bytes via fast path | acc browser / "
                   "upstream conns |")
        out.append("|---|---:|---:|---:|---:|---:|---:|---:|")
        for visit in ("cold", "warm"):
            d = pick(slow, visit=visit, mode="direct")
            c = pick(slow, visit=visit, mode="accelerator")
            fast_share = []
            for r in c:
                total = r["relays"]["fast"]["bytes_down"] + r["relays"]["slow"]["bytes_down"]
                fast_share.append(100.0 * r["relays"]["fast"]["bytes_down"] / max(1, total))
            out.append(
                f"| {visit} | {spread([r['load'] for r in d])} | {spread([r['load'] for r in c])} "
                f"| {ratio([r['load'] for r in c], [r['load'] for r in d])} "
                f"| {spread([r['lastEnd'] for r in d])} | {spread([r['lastEnd'] for r in c])} "
                f"| {med(fast_share, '{:.0f}%')} "
                f"| {med([r['browserConnections'] for r in c])} / "
                f"{med([r['upstream_new'] for r in c])} |")
    starts = [r["start_s"] for r in records if r["start_s"] is not None and r["visit"] == "cold"]
    if starts:
        out.append(f"\naccelerator start (launch to \"{READY_LINE}\", empty endpoint cache): "
                   f"median {statistics.median(starts):.2f} s, {min(starts):.2f}–"
                   f"{max(starts):.2f} s")
    return "\n".join(out)


# ---- main ---------------------------------------------------------------------------------------

def parse_args():
    p = argparse.ArgumentParser(description="page-load benchmark, inner stage")
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--rtts", default="0,50,200")
    p.add_argument("--modes", default=",".join(MODES))
    p.add_argument("--scenarios", default="main,slow-default")
    p.add_argument("--pause-ms", type=int, default=2000)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--out", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    a.rtts = [int(x) for x in a.rtts.split(",") if x]
    a.modes = [m for m in a.modes.split(",") if m]
    a.scenarios = [s for s in a.scenarios.split(",") if s]
    bad = [m for m in a.modes if m not in MODES]
    bad += [s for s in a.scenarios if s not in ("main", "slow-default")]
    if bad:
        p.error(f"unknown mode or scenario: {bad}")
    a.app_dir = os.environ.get("VANTRO_APP_DIR", "")
    if "accelerator" in a.modes and not a.app_dir:
        log("VANTRO_APP_DIR is not set: the accelerator mode is left out")
        a.modes.remove("accelerator")
    return a


def setup(a):
    work = a.work
    for folder in ("www", "logs", "run", "tmp", "profiles", "home", "pki"):
        os.makedirs(f"{work}/{folder}", exist_ok=True)
    run(["ip", "link", "set", "lo", "up"])
    # Private name resolution: a hosts file of our own and no reachable DNS server.
    with open(f"{work}/hosts", "w") as f:
        f.write("127.0.0.1 localhost\n")
    with open(f"{work}/resolv.conf", "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    run(["mount", "--bind", f"{work}/hosts", "/etc/hosts"])
    run(["mount", "--bind", f"{work}/resolv.conf", "/etc/resolv.conf"])
    rule_source = a.app_dir or os.path.join(REPO, "data")
    rules = rules_for(rule_source)
    groups = [names_of(rule) for rule in rules]
    site = make_site(f"{work}/www", a.seed)
    make_pki(f"{work}/pki", groups)
    make_nssdb(f"{work}/home", f"{work}/pki")
    ctx = {"work": work, "pki": f"{work}/pki", "home": f"{work}/home", "rules": rules,
           "groups": groups, "site": site, "apps": {}}
    origin = start_nginx(work, "origin", nginx_origin(work, f"{work}/pki", groups))
    wait_port(ORIGIN_IP, 443, process=origin)
    ctx["origin"] = origin
    if "accelerator" in a.modes:
        # A private /run: the application's single-instance lock and socket live in
        # /run/vantro-accelerator, where an instance running outside would turn ours away.
        run(["mount", "-t", "tmpfs", "tmpfs", "/run"])
        os.makedirs("/run/lock", exist_ok=True)
        # The application's trust-store writes land on private copies (this mount namespace).
        run(["mount", "-t", "tmpfs", "tmpfs", "/usr/local/share/ca-certificates"])
        shutil.copytree("/etc/ssl/certs", f"{work}/ssl-certs", symlinks=True)
        run(["mount", "--bind", f"{work}/ssl-certs", "/etc/ssl/certs"])
        for scenario, pool in (("main", MAIN_RELAY), ("slow-default", FAST_RELAY)):
            if scenario in a.scenarios:
                target = f"{work}/app-{scenario}"
                prepare_app(a.app_dir, target, rules, pool, f"{work}/pki/origin-ca.crt")
                ctx["apps"][scenario] = target
        ctx["accelerator"] = Accelerator(work, ctx["home"])
    ctx["relays"] = Relays(work)
    return ctx


def set_hosts(ctx, scenario):
    """What the system resolver answers: nothing for the hosts in the main scenario; the slow
    address for every name of the three hosts in the slow-default one."""
    text = "127.0.0.1 localhost\n"
    if scenario == "slow-default":
        names = [n for group in ctx["groups"] for n in group]
        text += f"{SLOW_RELAY} {' '.join(names)}\n"
    with open(f"{ctx['work']}/hosts", "w") as f:  # in place: it is bind-mounted
        f.write(text)


def info_line(a, ctx):
    chromium = subprocess.run(["/usr/bin/chromium", "--version"], capture_output=True,
                              text=True).stdout.strip()
    nginx = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
    parts = [datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
             f"{os.cpu_count()} CPUs", chromium, nginx.replace("nginx version: ", ""),
             f"page: {ctx['site']['html']} B HTML + {ctx['site']['objects']} objects, "
             f"{ctx['site']['bytes'] / 1e6:.2f} MB in all (seed {a.seed})",
             f"reps={a.reps}, pause between visits {a.pause_ms} ms"]
    if a.app_dir:
        commit = subprocess.run(["git", "-C", a.app_dir, "log", "-1", "--format=%h %s"],
                                capture_output=True, text=True).stdout.strip()
        parts.append(f"accelerator: {a.app_dir}" +
                     (f" (HEAD of its git tree now: {commit})" if commit else ""))
    return "; ".join(parts)


def main():
    a = parse_args()
    began = time.monotonic()
    ctx = setup(a)
    info = info_line(a, ctx)
    log(info)
    records = []
    problems = []

    def one(scenario, mode, rtt, rep):
        label = f"{scenario} rtt={rtt} rep={rep + 1} {mode}"
        try:
            got = session(a, ctx, scenario, mode, rtt, rep)
        except Exception as error:  # a failed session is reported and the run goes on
            problems.append(f"{label}: {error}")
            log(f"{label}: FAILED {error}")
            return
        for r in got:
            if r["bad"] or r["resources"] != SUBRESOURCES:
                problems.append(f"{label} {r['visit']}: {r['resources']} resources, {r['bad']}")
        records.extend(got)
        log(f"{label}: " + ", ".join(
            f"{r['visit']} load {r['load']:.0f} last {r['lastEnd']:.0f} ms, "
            f"{r['browserConnections']} browser / {r['upstream_new']} upstream conns"
            for r in got))

    try:
        if "main" in a.scenarios:
            set_hosts(ctx, "main")
            for rtt in a.rtts:
                ctx["relays"].start(rtt, a.out)
                for rep in range(a.reps):
                    order = a.modes if rep % 2 == 0 else list(reversed(a.modes))
                    for mode in order:
                        one("main", mode, rtt, rep)
        slow_modes = [m for m in a.modes if m != "nginx"]
        if "slow-default" in a.scenarios and slow_modes:
            set_hosts(ctx, "slow-default")
            ctx["relays"].start(0, a.out)
            for rep in range(a.reps):
                order = slow_modes if rep % 2 == 0 else list(reversed(slow_modes))
                for mode in order:
                    one("slow-default", mode, "slow", rep)
    finally:
        ctx["relays"].stop()
        if "accelerator" in ctx:
            ctx["accelerator"].stop()
        stop_process(ctx["origin"])

    with open(f"{a.out}/results.json", "w") as f:
        json.dump({"info": info, "records": records, "problems": problems}, f, indent=1)
    table = f"{info}\n" + tables(records, a)
    table += f"\n\nwhole run: {time.monotonic() - began:.0f} s"
    if problems:
        table += "\n\nPROBLEMS:\n" + "\n".join(problems)
    with open(f"{a.out}/table.md", "w") as f:
        f.write(table + "\n")
    print(table, flush=True)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
