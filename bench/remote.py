#!/usr/bin/env python3
"""Serving callers side by side: the service against the floor with the vault 25 ms away, on
the local vault at 1, 2 and 8 callers, and with 256 requests held by a vault that never
answers. Called by bench/run.sh (`make bench-remote`) inside its private namespaces, with
nginx serving the vault paths; writes bench/results/remote.md."""
import collections
import os
import select
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver import ACCOUNT, API_KEY, BEFORE_SERVICE, HOST, SERVICE_PORT, Bench, json_line, numbers, parse_args, quantile  # noqa: E402

QUICK = os.environ.get("QUICK") == "1"
DELAY_MS = float(os.environ.get("DELAY_MS", "25"))
ROUNDS = int(os.environ.get("ROUNDS", "1" if QUICK else "2"))
STALLED = int(os.environ.get("STALLED", "256"))
# How long the service is watched once the stalled requests have ended.
AFTER_SECONDS = float(os.environ.get("AFTER_SECONDS", "5" if QUICK else "15"))
IDLE_SECONDS = 5.0
RELAY_PORT, PINGPONG_PORT, STALL_PORT = 9443, 9080, 9444
# BEFORE_SERVICE=<older binary> measures it beside this build in every section.
SERVICES = ("service", "before") if BEFORE_SERVICE else ("service",)


class StalledVault:
    """A listener that accepts connections and never answers. Once closed, the connections it
    holds close and new ones are refused."""

    def __init__(self, port, limit):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(1024)
        self.listener.settimeout(0.1)
        self.limit = limit
        self.held = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.hold)

    def hold(self):
        while not self.stop.is_set() and len(self.held) < self.limit:
            try:
                self.held.append(self.listener.accept()[0])
            except socket.timeout:
                pass
            except OSError:
                return

    def accepted(self):
        return len(self.held)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.listener.close()
        for sock in self.held:
            sock.close()


def collect_answers(callers, seconds):
    """Reads one answer from each socket; counts them by status ("closed" for none)."""
    answers = collections.Counter()
    pending = {sock.fileno(): [sock, b""] for sock in callers}
    deadline = time.perf_counter() + seconds
    while pending and time.perf_counter() < deadline:
        ready, _, _ = select.select(list(pending), [], [], 1.0)
        for fd in ready:
            sock, data = pending[fd]
            chunk = sock.recv(65536)
            data += chunk
            pending[fd][1] = data
            head, sep, rest = data.partition(b"\r\n\r\n")
            length = 0
            for field in head.split(b"\r\n"):
                if field.lower().startswith(b"content-length:"):
                    length = int(field.split(b":")[1])
            if (sep and len(rest) >= length) or not chunk:
                answers[data[9:12].decode(errors="replace") if sep else "closed"] += 1
                del pending[fd]
    if pending:
        answers["unanswered"] = len(pending)
    return answers


class RemoteBench(Bench):
    def __init__(self, args):
        super().__init__(args)
        self.relays = []
        self.https_relay = None
        self.figures = {}  # for the summary table

    # ---- the relay ------------------------------------------------------------------------
    def start_relay(self, listen, to):
        relay = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                               "delay_relay.py"),
                                  "--listen", str(listen), "--to", str(to), "--delay-ms", str(DELAY_MS),
                                  "--seconds", "1800"], stdout=subprocess.PIPE, text=True)
        if relay.stdout.readline().strip() != "ready":
            raise RuntimeError("the delaying relay did not start")
        self.relays.append(relay)
        return relay

    def stop_relays(self):
        for relay in self.relays:
            relay.terminate()
            try:
                relay.wait(timeout=10)
            except subprocess.TimeoutExpired:
                relay.kill()
                relay.wait()
        self.relays = []

    @staticmethod
    def task_cpu(pid):
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def ping_pong(self, port, count=10):
        """Round trips of a small keep-alive GET to nginx over plain HTTP; the first includes
        the connection."""
        request = b"GET /secrets/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        times = []
        begin = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for _ in range(count):
                sock.sendall(request)
                answer = b""
                while not answer.endswith(b"bench-secret-value"):
                    chunk = sock.recv(4096)
                    if not chunk:
                        raise RuntimeError("nginx closed the ping-pong connection")
                    answer += chunk
                times.append((time.perf_counter() - begin) * 1000)
                begin = time.perf_counter()
        return times[0], quantile(times[1:], .5)

    def check_relay(self):
        self.https_relay = self.start_relay(RELAY_PORT, self.args.https_port)
        print(f"== the delaying relay ({DELAY_MS:.0f} ms each way): ping-pong over HTTP to nginx", flush=True)
        self.start_relay(PINGPONG_PORT, self.args.http_port)
        direct_first, direct = self.ping_pong(self.args.http_port)
        relayed_first, relayed = self.ping_pong(PINGPONG_PORT)
        self.add("R0", "round trip added by the relay, p50 of 9 [relayed / direct ms]",
                 f"{relayed - direct:.1f} ms [{relayed:.1f} / {direct:.2f}]", f"~{2 * DELAY_MS:.0f} ms")
        self.add("R0", "connection + first round trip added", f"{relayed_first - direct_first:.1f} ms",
                 f"~{4 * DELAY_MS:.0f} ms")
        # One exchange as the floor does it: connection, TLS handshake, request.
        trace = subprocess.run(["curl", "-sv", "-o", "/dev/null", "--cacert", self.ca_file, "-w",
                                "%{time_appconnect} %{time_total}", f"https://127.0.0.1:{RELAY_PORT}/secrets/x"],
                               capture_output=True, text=True, timeout=30)
        handshake, total = (float(v) * 1000 for v in trace.stdout.split())
        version = next((line.split("using ")[1].split(" /")[0] for line in trace.stderr.splitlines()
                        if "SSL connection using" in line), "?")
        self.add("R0", f"one HTTPS exchange through it: handshake done / answer [{version}]",
                 f"{handshake:.0f} / {total:.0f} ms", f"~{4 * DELAY_MS:.0f} / {6 * DELAY_MS:.0f} ms")

    # ---- R1: the vault across a network ------------------------------------------------------
    def remote_body(self):
        path = os.path.join(self.work, "body-remote.json")
        with open(path, "w") as out:
            out.write('{"vaultType":"conjur","vaultUrl":"https://127.0.0.1:%d","vaultAuthentication":'
                      '{"account":"%s","hostId":"%s","apiKey":"%s"},"vaultCredentials":["s0"]}'
                      % (RELAY_PORT, ACCOUNT, HOST, API_KEY))
        return path

    def closed_loop(self, kind, callers, seconds, body, url):
        """One closed-loop run of the one-CA floor, the service, or the older service (started
        for the run, warmed by one request, measured, then replaced by the service again)."""
        if kind == "floor":
            return json_line([self.floor, "--ca-file", self.ca_file, "load", url, ACCOUNT, HOST, API_KEY, "1",
                              str(callers), str(seconds)], 600)[0]
        if kind == "before":
            self.stop_service()
            self.start_service(binary=BEFORE_SERVICE)
        try:
            if kind == "before":
                numbers([self.client, "latency", str(SERVICE_PORT), body, "1"], 120)
            cpu = self.cpu_seconds()
            result = json_line([self.client, "load", str(SERVICE_PORT), body, str(callers), str(seconds), "100000"],
                               600)[0]
            result["cpu"] = self.cpu_seconds() - cpu
        finally:
            if kind == "before":
                self.stop_service()
                self.start_service()
        return result

    def interleaved(self, callers, seconds, body, url, show):
        """Every variant at every caller count, ROUNDS times, the order reversed every other round."""
        totals = collections.defaultdict(lambda: {"requests": 0, "errors": 0, "seconds": 0.0, "p50": [], "cpu": 0.0})
        variants = [(kind, k) for k in callers for kind in ("floor",) + SERVICES]
        for r in range(ROUNDS):
            for kind, k in (variants if r % 2 == 0 else variants[::-1]):
                result = self.closed_loop(kind, k, seconds[k], body, url)
                entry = totals[(kind, k)]
                for key in ("requests", "errors", "seconds"):
                    entry[key] += result[key]
                entry["p50"].append(result["p50_ms"])
                entry["cpu"] += result.get("cpu", 0.0)
                if show:
                    print(f"    {kind:<8} K={k:<3} {result['requests'] / result['seconds']:8.1f} req/s  "
                          f"p50 {result['p50_ms']:8.1f} ms  errors {result['errors']}", flush=True)
        for entry in totals.values():
            entry["rps"] = entry["requests"] / entry["seconds"]
            entry["p50"] = sum(entry["p50"]) / len(entry["p50"])
        return totals

    def remote(self):
        print(f"== remote vault: {DELAY_MS:.0f} ms each way, HTTPS N=1, closed loop (rounds interleaved)", flush=True)
        relay = self.https_relay
        relay_cpu = self.task_cpu(relay.pid)
        wall = time.perf_counter()
        # Long enough for dozens of requests per caller on the floor; a slow service gets fewer.
        seconds = {1: 8, 16: 8, 64: 12} if not QUICK else {1: 3, 16: 3, 64: 4}
        totals = self.interleaved((1, 16, 64), seconds, self.remote_body(), f"https://127.0.0.1:{RELAY_PORT}", True)
        relay_share = (self.task_cpu(relay.pid) - relay_cpu) / (time.perf_counter() - wall) * 100
        for kind in SERVICES:
            for k in (1, 16, 64):
                floor, service = totals[("floor", k)], totals[(kind, k)]
                ratio, latency = service["rps"] / floor["rps"], service["p50"] / floor["p50"]
                self.figures[("remote", kind, k)] = (floor["rps"], service["rps"], floor["p50"], service["p50"])
                self.add("R1", f"{kind} K={k}: req/s / floor's  [{service['rps']:.1f} / {floor['rps']:.1f}]",
                         f"{ratio:.3f}", ">= 0.9" if k > 1 else "reported",
                         self.verdict(ratio >= 0.9) if k > 1 else "")
                self.add("R1", f"{kind} K={k}: p50 / floor's  [{service['p50']:.0f} / {floor['p50']:.0f} ms]",
                         f"{latency:.2f}", "<= 1.1" if k == 16 else "reported",
                         self.verdict(latency <= 1.1) if k == 16 else "")
                self.add("R1", f"{kind} K={k}: errors / floor's", f"{service['errors']} / {floor['errors']}",
                         "0")
        self.add("R1", "relay CPU while measuring (one core = 100 %)", f"{relay_share:.0f} %", "reported")

    # ---- R2: the local vault ------------------------------------------------------------------
    def local(self):
        print("== local vault (no delay), HTTPS N=1, closed loop (rounds interleaved)", flush=True)
        duration = 1.5 if QUICK else 3.0
        totals = self.interleaved((1, 2, 8), {k: duration for k in (1, 2, 8)}, self.body_file("https", 1),
                                  self.base_url("https"), False)
        for kind in SERVICES:
            for k in (1, 2, 8):
                floor, service = totals[("floor", k)], totals[(kind, k)]
                per_request = service["cpu"] / max(1, service["requests"]) * 1000
                self.figures[("local", kind, k)] = (floor["rps"], service["rps"], per_request)
                self.add("R2", f"{kind} {k} caller(s): req/s [one-CA floor {floor['rps']:.0f}, ratio "
                         f"{service['rps'] / floor['rps']:.2f}] (errors {service['errors']})", f"{service['rps']:.0f}",
                         "not below before")
                self.add("R2", f"{kind} {k} caller(s): CPU per request", f"{per_request:.2f} ms",
                         "not above before")

    # ---- R3: requests held by a vault that never answers ----------------------------------------
    def status(self):
        values = {}
        with open(f"/proc/{self.proc.pid}/status") as status:
            for line in status:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM", "Threads"):
                    values[key] = int(value.split()[0])
        return values["VmRSS"] / 1024.0, values["VmHWM"] / 1024.0, values["Threads"]

    def stalled(self):
        for kind in SERVICES:
            self.stalled_once(kind)

    def stalled_once(self, kind):
        print(f"== {STALLED} requests held by a vault that accepts and never answers ({kind})", flush=True)
        self.stop_service()
        self.start_service(binary=BEFORE_SERVICE if kind == "before" else None)
        time.sleep(1.0)
        idle_rss, _, idle_threads = self.status()
        body = ('{"vaultType":"conjur","vaultUrl":"https://127.0.0.1:%d","vaultAuthentication":'
                '{"account":"%s","hostId":"%s","apiKey":"%s"},"vaultCredentials":["s0"]}'
                % (STALL_PORT, ACCOUNT, HOST, API_KEY)).encode()
        request = (b"POST /getCredentials HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)) + body
        callers = []
        try:
            with StalledVault(STALL_PORT, 4 * STALLED) as vault:
                for _ in range(STALLED):
                    callers.append(socket.create_connection(("127.0.0.1", SERVICE_PORT), timeout=10))
                    callers[-1].sendall(request)
                # Every request that runs reaches the vault within a few seconds; then watch a while.
                deadline = time.perf_counter() + (3 if QUICK else 6)
                peak_rss, peak_threads, samples = 0.0, 0, 0
                while time.perf_counter() < deadline:
                    rss, _, threads = self.status()
                    peak_rss, peak_threads = max(peak_rss, rss), max(peak_threads, threads)
                    samples += 1
                    time.sleep(0.2)
                at_vault = vault.accepted()
                _, hwm, _ = self.status()
            # The vault went away: held exchanges fail at once and later ones are refused.
            ended = time.perf_counter()
            answers = collect_answers(callers, 60)
            drained = time.perf_counter() - ended
        finally:
            for sock in callers:
                sock.close()
        time.sleep(1.0)
        after_rss, _, after_threads = self.status()
        time.sleep(AFTER_SECONDS)
        late_rss, _, late_threads = self.status()
        # Once the idle workers have left: the whole process's time, threads that left included.
        cpu, wall = self.task_cpu(self.proc.pid), time.perf_counter()
        time.sleep(IDLE_SECONDS)
        idle_cpu = (self.task_cpu(self.proc.pid) - cpu) / (time.perf_counter() - wall) * 100
        self.figures[("stalled", kind)] = (idle_rss, idle_threads, at_vault, hwm, peak_threads, after_rss,
                                           after_threads, late_rss, late_threads, idle_cpu)
        name = kind
        self.add("R3", f"{name} idle before: RSS, threads", f"{idle_rss:.1f} MB, {idle_threads}", "reported")
        self.add("R3", f"{name} vault connections open while {STALLED} requests wait", str(at_vault), f"{STALLED}")
        self.add("R3", f"{name} while they wait ({samples} samples): peak RSS / VmHWM, threads",
                 f"{peak_rss:.1f} / {hwm:.1f} MB, {peak_threads}", "< 96 MiB", self.verdict(hwm < 96 * 1.048576))
        self.add("R3", f"{name} vault gone -> every caller answered in",
                 f"{drained:.1f} s ({', '.join(f'{k}: {v}' for k, v in sorted(answers.items()))})", "reported")
        self.add("R3", f"{name} 1 s after they end (idle workers leave after 10 s): RSS, threads",
                 f"{after_rss:.1f} MB, {after_threads}", "reported")
        self.add("R3", f"{name} {AFTER_SECONDS:.0f} s later: RSS, threads; CPU over the next {IDLE_SECONDS:.0f} s",
                 f"{late_rss:.1f} MB, {late_threads}; {idle_cpu:.3f} %", "CPU at 0 (< 0.1 %)",
                 self.verdict(idle_cpu < 0.1 and late_rss - idle_rss <= 5))

    # ---- output ---------------------------------------------------------------------------------
    def write(self):
        results = self.args.results
        os.makedirs(results, exist_ok=True)
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        lines = ["# vx-vault-accessor: callers side by side (`make bench-remote`)", "",
                 f"Run {time.strftime('%Y-%m-%d %H:%M:%S %Z')}; {os.cpu_count()} CPUs, load {load} at the end; "
                 f"service {os.path.realpath(self.service)}"
                 + (f", before {os.path.realpath(BEFORE_SERVICE)}." if BEFORE_SERVICE else "."), "",
                 "Vault: nginx with fixed bodies, offering TLS 1.3 (1.2 in `make bench`, so the local figures are not",
                 f"latest.md's); remote: through bench/delay_relay.py, {DELAY_MS:.0f} ms each way per chunk and one round trip",
                 "more per connection. Floor: bench/floor.cpp load mode, K threads, each exchange on a fresh handle",
                 "trusting the test CA file only. Service: default options; callers:",
                 f"bench_client, one kept-alive connection each. {ROUNDS} round(s), variants interleaved; p50 is the mean of",
                 "the rounds' p50s.", "",
                 "| callers K | floor req/s | service req/s | service / floor | p50 floor | p50 service | service |",
                 "|---|---|---|---|---|---|---|"]
        for kind in SERVICES:
            for k in (1, 16, 64):
                f_rps, s_rps, f50, s50 = self.figures[("remote", kind, k)]
                lines.append(f"| {k} | {f_rps:.1f} | {s_rps:.1f} | {s_rps / f_rps:.2f} | {f50:.0f} ms | {s50:.0f} ms "
                             f"| {kind} |")
        lines += ["", "| § | figure | value | target | |", "|---|---|---|---|---|"]
        for section, figure, value, target, verdict in self.rows:
            lines.append(f"| {section} | {figure} | {value} | {target} | {verdict} |")
        with open(os.path.join(results, "remote.md"), "w") as out:
            out.write("\n".join(lines) + "\n")


def main():
    bench = RemoteBench(parse_args())
    started = time.time()
    bench.start_service()
    try:
        bench.check_relay()
        bench.remote()
        bench.local()
        bench.stalled()
    finally:
        bench.stop_service()
        bench.stop_relays()
    bench.write()
    print(f"== done in {time.time() - started:.0f} s")


if __name__ == "__main__":
    main()
