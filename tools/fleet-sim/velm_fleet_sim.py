#!/usr/bin/env python3
"""velm-fleet-sim: a fleet of real agents against the development server on one machine.

    velm_fleet_sim.py run --agent BIN --server BIN [--agents 1000] [--settings FILE.json]
                          [--label NAME] [--out DIR] [--phase-a 180] [--phase-b 120]
                          [--outage 60] [--phase-c 150]
    velm_fleet_sim.py model [--agents 100000] [--settings FILE.json] [--bytes-per-heartbeat N]
                            [--bytes-per-poll N] [--seconds 600]

run (as root): everything happens in a network namespace of its own (only its loopback exists,
so the traffic never leaves it) and a private mount namespace. The server runs with
--auto-claim; every agent gets a directory of its own bound over /var/lib/velm-corvane in a mount
namespace of its own, a configuration file with poll_seconds 15 and the settings given, and a PATH
without the health programs. After enrollment (one -once run each) the timeline is:

  (a) t=0: every agent is started in the same second (all are forked first and wait on one
      pipe; closing it releases them together); window [0, phase-a).
  (b) t=phase-a: the server is down for --outage seconds: an nftables rule in the namespace
      answers its port with a TCP reset, so connections are refused while the server keeps its
      state; window [back, back + phase-b).
  (c) then one HEALTH_CHECK command is queued for every agent while the result endpoint fails
      (500) for --outage seconds; phase-c seconds later every command must have its real result
      ("success"): a command whose result is missing or "replayed command" lost its result.

Requests per second come from the server's request log; server CPU from /proc/PID/stat; bytes
from the loopback counters of the namespace. The report (report.json and a text summary) goes to
--out.

model: the virtual-time model of fleet_model.py for any fleet size: request rate over time in
the same timeline, peak-to-mean, requests and bytes per day.
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet_model  # noqa: E402

CLONE_NEWNS = 0x00020000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18
STATE_DIR = "/var/lib/velm-corvane"
NFT_TABLE = "velm_fleet_sim"


def note(text):
    print("fleet-sim: " + text, file=sys.stderr, flush=True)


def rhythmOf(settings):
    return fleet_model.Rhythm(
        poll_seconds=settings.get("poll_seconds", 15) or 15,
        heartbeat_seconds=settings.get("heartbeat_seconds", 60) or 60,
        use_heartbeat_seconds=bool(settings.get("use_heartbeat_seconds", False)),
        splay_seconds=settings.get("splay_seconds", 0),
        poll_jitter_percent=settings.get("poll_jitter_percent", 0),
        backoff=bool(settings.get("backoff", False)))


# ------------------------------------------------------------------------------------------
# Namespaces and processes.

_libc = ctypes.CDLL(None, use_errno=True)


def _check(rc, what):
    if rc != 0:
        err = ctypes.get_errno()
        raise OSError(err, what + ": " + os.strerror(err))


def privateMounts():
    _check(_libc.unshare(CLONE_NEWNS), "unshare")
    _check(_libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "mount --make-rprivate /")


def bindMount(source, target):
    _check(_libc.mount(source.encode(), target.encode(), None, MS_BIND, None),
           "bind " + source + " over " + target)


def spawnAgent(agent, config, state, log_path, env, gate=None):
    """Forks an agent in a mount namespace of its own with `state` over the state directory.
    With gate (a pipe's read end), the child waits for the pipe to close before it execs."""
    pid = os.fork()
    if pid:
        return pid
    try:
        if gate is not None:
            os.close(gate[1])
        privateMounts()
        bindMount(state, STATE_DIR)
        null = os.open("/dev/null", os.O_RDONLY)
        log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        os.dup2(null, 0)
        os.dup2(log, 1)
        os.dup2(log, 2)
        if gate is not None:
            os.read(gate[0], 1)  # returns once every writer has closed: the start signal
        os.execve(agent, [agent, "-config", config], env)
    except BaseException as e:  # noqa: BLE001 - the child must never return into the parent's code
        try:
            os.write(2, ("fleet-sim: agent start failed: %s\n" % e).encode())
        finally:
            os._exit(127)


def cpuTicks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def loopbackBytes():
    with open("/proc/net/dev") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name.strip() == "lo":
                return int(rest.split()[0])  # received on lo = everything sent over it
    return 0


def nft(script):
    subprocess.run(["nft", "-f", "-"], input=script.encode(), check=True)


class Admin:
    def __init__(self, url, token):
        self.url = url
        self.token = token

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method, headers={
            "Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as res:
            return json.loads(res.read() or b"null")


# ------------------------------------------------------------------------------------------
# The run.

class Fleet:
    def __init__(self, args, scratch):
        self.args = args
        self.scratch = scratch
        self.agent = os.path.abspath(args.agent)
        self.settings = json.load(open(args.settings)) if args.settings else {}
        self.empty_path = os.path.join(scratch, "no-programs")
        os.mkdir(self.empty_path)
        self.env = {"PATH": self.empty_path, "TZ": "UTC"}
        self.dirs = []
        self.server = None
        self.pids = []  # agents running

    def startServer(self):
        a = self.args
        self.server_log = os.path.join(self.scratch, "server.log")
        facts_path = os.path.join(self.scratch, "server.out")
        threads = str(a.agents + 64)
        self.server = subprocess.Popen(
            [a.server, "--listen", "127.0.0.1:0", "--state-dir",
             os.path.join(self.scratch, "server-state"), "--auto-claim", "--command-ttl", "3600",
             "--threads", threads],
            stdout=open(facts_path, "w"), stderr=open(self.server_log, "w"),
            env={"TZ": "UTC", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        facts = {}
        for _ in range(200):
            facts = dict(line.rstrip("\n").split("=", 1) for line in open(facts_path)
                         if "=" in line)
            if "state_dir" in facts:
                break
            time.sleep(0.05)
        if "state_dir" not in facts:
            raise RuntimeError("the development server did not start: " +
                               open(self.server_log).read()[-500:])
        self.api_url = facts["api_url"]
        self.port = int(facts["listen"].rsplit(":", 1)[1])
        self.public_key = facts["public_key"]
        self.admin = Admin(self.api_url, facts["admin_token"])

    def enroll(self):
        """One -once run per agent, a few at a time: key, enrollment (claimed at once), a cycle."""
        n = self.args.agents
        running = {}
        for i in range(n):
            d = os.path.join(self.scratch, "agents", "%04d" % i)
            os.makedirs(os.path.join(d, "state"), mode=0o700)
            config = os.path.join(d, "agent.json")
            with open(os.open(config, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                json.dump({"api_url": self.api_url, "server_public_key_b64": self.public_key,
                           "allowed_packages": [], "dry_run": True}, f, indent=2)
            self.dirs.append(d)
            while len(running) >= 4:
                self._reapOnce(running)
            pid = self._spawnOnce(d)
            running[pid] = d
        while running:
            self._reapOnce(running)
        failed = [d for d in self.dirs if "device_id" not in json.load(open(d + "/agent.json"))]
        if failed:
            raise RuntimeError("%d agents did not enroll; see %s/agent.log" % (len(failed),
                                                                                failed[0]))

    def _spawnOnce(self, d):
        pid = os.fork()
        if pid:
            return pid
        try:
            privateMounts()
            bindMount(os.path.join(d, "state"), STATE_DIR)
            log = os.open(os.path.join(d, "agent.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND,
                          0o600)
            os.dup2(log, 1)
            os.dup2(log, 2)
            os.execve(self.agent, [self.agent, "-config", d + "/agent.json", "-once"], self.env)
        except BaseException:  # noqa: BLE001
            os._exit(127)

    def _reapOnce(self, running):
        pid, _ = os.wait()
        running.pop(pid, None)

    def configure(self):
        for d in self.dirs:
            path = d + "/agent.json"
            config = json.load(open(path))
            for key in ("retry_results", "splay_seconds", "poll_jitter_percent", "backoff",
                        "use_heartbeat_seconds", "heartbeat_seconds", "poll_seconds"):
                config.pop(key, None)
            config.update(self.settings)
            with open(path, "w") as f:
                json.dump(config, f, indent=2)
            try:
                os.unlink(os.path.join(d, "state", "pending-results.json"))
            except FileNotFoundError:
                pass
            open(os.path.join(d, "agent.log"), "w").close()

    def run(self):
        a = self.args
        self.configure()
        gate = os.pipe()
        for d in self.dirs:
            self.pids.append(spawnAgent(self.agent, d + "/agent.json", os.path.join(d, "state"),
                                        os.path.join(d, "agent.log"), self.env, gate))
        pids = self.pids
        os.close(gate[0])
        time.sleep(1.0 - time.time() % 1.0)  # release on a whole second
        start = int(round(time.time()))
        os.close(gate[1])
        note("(a) %d agents released at once" % len(pids))

        t_down = a.phase_a
        t_back = t_down + a.outage
        t_c = t_back + a.phase_b
        t_c_end = t_c + a.outage
        t_end = t_c_end + a.phase_c
        samples = []  # (second, server CPU ticks, loopback bytes)
        queued = []
        events = {}
        next_sample = start
        while True:
            now = time.time()
            second = int(now) - start
            if now >= next_sample:
                samples.append((second, cpuTicks(self.server.pid), loopbackBytes()))
                next_sample += 1
            if second >= t_down and "down" not in events:
                nft("table inet %s {\n chain input {\n  type filter hook input priority 0;\n"
                    "  tcp dport %d reject with tcp reset\n }\n}\n" % (NFT_TABLE, self.port))
                events["down"] = second
                note("(b) server down at t=%d" % second)
            if second >= t_back and "back" not in events:
                nft("delete table inet %s\n" % NFT_TABLE)
                events["back"] = second
                note("(b) server back at t=%d" % second)
            if second >= t_c and "fail" not in events:
                self.admin.call("POST", "/admin/fail-results",
                                {"status": 500, "seconds": a.outage})
                events["fail"] = second
                devices = self.admin.call("GET", "/admin/devices")["devices"]
                for dev in devices:
                    cmd = self.admin.call("POST", "/admin/commands",
                                          {"device_id": dev["device_id"],
                                           "action": "HEALTH_CHECK"})
                    queued.append(cmd["id"])
                note("(c) result endpoint failing from t=%d; %d commands queued" %
                     (second, len(queued)))
            if second >= t_end:
                break
            time.sleep(max(0.0, min(0.25, next_sample - time.time())))

        self.stopAgents()
        devices = self.admin.call("GET", "/admin/devices")["devices"]
        return self.report(start, samples, events, queued, devices, t_end)

    def stopAgents(self):
        for pid in self.pids:
            os.kill(pid, signal.SIGTERM)
        for pid in self.pids:
            os.waitpid(pid, 0)
        self.pids = []

    def report(self, start, samples, events, queued, devices, t_end):
        a = self.args
        lines = open(self.server_log, errors="replace").read().splitlines()
        counts = fleet_model.RequestsPerSecond(lines, start)
        by_kind = {k: fleet_model.RequestsPerSecond(lines, start, kinds={k})
                   for k in ("heartbeat", "poll", "result")}
        rhythm = rhythmOf(self.settings)
        mean = a.agents * rhythm.MeanRequestsPerSecond()
        tick = os.sysconf("SC_CLK_TCK")

        def cpu(begin, end):
            s = [x for x in samples if begin <= x[0] <= end]
            if len(s) < 2:
                return 0.0
            return (s[-1][1] - s[0][1]) * 1000.0 / tick / (s[-1][0] - s[0][0])  # ms per second

        def wire(begin, end):
            s = [x for x in samples if begin <= x[0] <= end]
            return s[-1][2] - s[0][2] if len(s) >= 2 else 0

        def requests(begin, end):
            return sum(counts.get(x, 0) for x in range(begin, end))

        back = events.get("back", t_end)
        windows = {"a": (0, a.phase_a), "b": (back, back + a.phase_b),
                   "steady": (max(0, a.phase_a - 60), a.phase_a)}
        out = {"label": a.label, "agents": a.agents, "settings": self.settings,
               "nominal_mean_per_second": mean, "events": events, "windows": {}}
        for name, (b, e) in windows.items():
            peak, wmean, ratio = fleet_model.PeakToMean(counts, b, e, mean)
            n = requests(b, e)
            out["windows"][name] = {
                "begin": b, "end": e, "peak_per_second": peak, "mean_per_second": wmean,
                "peak_to_mean": ratio, "requests": n,
                "server_cpu_ms_per_second": cpu(b, e),
                "server_cpu_ms_per_request": cpu(b, e) * (e - b) / n if n else 0.0,
                "wire_bytes": wire(b, e),
                "heartbeats": sum(by_kind["heartbeat"].get(x, 0) for x in range(b, e)),
                "polls": sum(by_kind["poll"].get(x, 0) for x in range(b, e))}
        statuses = {}
        for cid in queued:
            statuses[cid] = []
        for dev in devices:
            for r in dev["results"]:
                if r["command_id"] in statuses:
                    statuses[r["command_id"]].append((r["status"], r["error"]))
        lost = [c for c, rs in statuses.items() if not any(s == "success" for s, _ in rs)]
        replayed = sum(1 for rs in statuses.values()
                       if any(e == "replayed command" for _, e in rs))
        c_begin = events.get("fail", t_end)
        out["c"] = {"queued": len(queued), "lost": len(lost), "answered_replayed": replayed,
                    "failed_posts": sum(1 for x in map(fleet_model.ParseRequestLine, lines)
                                        if x and fleet_model.Kind(x[2]) == "result" and
                                        x[3] >= 400),
                    "result_posts": sum(by_kind["result"].values()),
                    "server_cpu_ms_per_second": cpu(c_begin, t_end)}
        out["series"] = [[s, counts.get(s, 0)] for s in range(0, t_end)]
        out["agent_log_lines"] = sum(
            sum(1 for _ in open(d + "/agent.log", errors="replace")) for d in self.dirs)
        out["agent_log_sample"] = open(self.dirs[0] + "/agent.log",
                                       errors="replace").read().splitlines()[-5:]
        return out


def summary(r):
    w = r["windows"]
    lines = ["%s: %d agents, settings %s" % (r["label"], r["agents"],
                                           json.dumps(r["settings"]) or "{}"),
             "  nominal mean %.1f requests/s" % r["nominal_mean_per_second"]]
    for name, title in (("a", "(a) started together"), ("b", "(b) after the outage"),
                        ("steady", "steady minute before (b)")):
        x = w[name]
        lines.append("  %s [%d, %d): peak %d/s, mean %.1f/s, peak-to-mean %.2f; server CPU "
                     "%.1f ms/s (%.3f ms per request); %d heartbeats, %d polls, %s wire bytes" %
                     (title, x["begin"], x["end"], x["peak_per_second"], x["mean_per_second"],
                      x["peak_to_mean"], x["server_cpu_ms_per_second"],
                      x["server_cpu_ms_per_request"], x["heartbeats"], x["polls"],
                      x["wire_bytes"]))
    c = r["c"]
    lines.append("  (c) result endpoint failing: %d commands, %d results lost, %d answered "
                 "\"replayed command\", %d posts failed, %d result posts in all; server CPU "
                 "%.1f ms/s" % (c["queued"], c["lost"], c["answered_replayed"],
                                c["failed_posts"], c["result_posts"],
                                c["server_cpu_ms_per_second"]))
    series = dict(r["series"])
    end = max(series) + 1 if series else 0
    bins = fleet_model.Series(series, 0, end, 15)
    lines.append("  requests/s per 15 s (mean/max): " +
                 " ".join("%d:%.0f/%d" % (b, m, x) for b, m, x in bins))
    lines.append("  agent log lines: %d" % r["agent_log_lines"])
    return "\n".join(lines)


def cmdRun(args):
    if os.geteuid() != 0:
        print("fleet-sim: run needs root (namespaces, nftables)", file=sys.stderr)
        return 2
    if os.environ.get("VELM_FLEET_SIM_INSIDE") != "1":
        # A network namespace of its own (only its loopback) and private mounts.
        env = dict(os.environ, VELM_FLEET_SIM_INSIDE="1")
        return subprocess.call(["unshare", "--net", "--mount", "--propagation", "private",
                                sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env=env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    scratch = tempfile.mkdtemp(prefix="velm-fleet-sim.", dir=args.scratch)
    fleet = None
    try:
        if not os.path.isdir(STATE_DIR):
            # The mount point exists only in this namespace: an overlay over its parent.
            layer = os.path.join(scratch, "var-lib")
            os.makedirs(layer + "/upper")
            os.makedirs(layer + "/work")
            subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                            "lowerdir=/var/lib,upperdir=%s/upper,workdir=%s/work" % (layer, layer),
                            "/var/lib"], check=True)
            os.mkdir(STATE_DIR, 0o700)
        fleet = Fleet(args, scratch)
        fleet.startServer()
        note("enrolling %d agents" % args.agents)
        t = time.time()
        fleet.enroll()
        note("enrolled in %.0f s" % (time.time() - t))
        result = fleet.run()
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "report-%s.json" % args.label), "w") as f:
            json.dump(result, f, indent=1)
        shutil.copy(fleet.server_log, os.path.join(args.out, "server-%s.log" % args.label))
        text = summary(result)
        with open(os.path.join(args.out, "summary-%s.txt" % args.label), "w") as f:
            f.write(text + "\n")
        print(text)
        return 0
    finally:
        if fleet is not None:
            fleet.stopAgents()
        if fleet is not None and fleet.server is not None:
            fleet.server.terminate()
            fleet.server.wait()
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)


def cmdModel(args):
    settings = json.load(open(args.settings)) if args.settings else {}
    rhythm = rhythmOf(settings)
    n = args.agents
    mean = n * rhythm.MeanRequestsPerSecond()
    a, outage, b = args.phase_a, args.outage, args.phase_b
    run = fleet_model.Model(rhythm, n).Run(a + outage + b, outages=[(a, a + outage)])
    served = dict(enumerate(run["served"]))
    pa = fleet_model.PeakToMean(served, 0, a, mean)
    pb = fleet_model.PeakToMean(served, a + outage, a + outage + b, mean)
    per_day = mean * 86400
    out = {"agents": n, "settings": settings, "mean_per_second": mean,
           "a": {"peak": pa[0], "peak_to_mean": pa[2]},
           "b": {"peak": pb[0], "peak_to_mean": pb[2]},
           "requests_per_day": per_day}
    text = ["model: %d agents, settings %s" % (n, json.dumps(settings)),
            "  mean %.0f requests/s (%s requests/day)" % (mean, fleet_model.Human(per_day)),
            "  (a) started together: peak %d/s, peak-to-mean %.2f" % (pa[0], pa[2]),
            "  (b) after a %d s outage: peak %d/s, peak-to-mean %.2f" % (outage, pb[0], pb[2])]
    if args.reports:
        windows = []
        for path in args.reports:
            w = json.load(open(path))["windows"]["steady"]
            windows.append((w["heartbeats"], w["polls"], w["wire_bytes"]))
        solved = fleet_model.BytesPerExchange(windows)
        if solved is None:
            # One mix only: the mean exchange. Exact for a fleet with the same mix.
            total = sum(h + p for h, p, _ in windows)
            mean = sum(b for _, _, b in windows) / total if total else 0
            solved = (mean, mean)
        args.bytes_per_heartbeat, args.bytes_per_poll = (int(round(x)) for x in solved)
    if args.bytes_per_heartbeat and args.bytes_per_poll:
        day = fleet_model.BytesPerDay(rhythm, n, args.bytes_per_heartbeat, args.bytes_per_poll)
        out["bytes_per_day"] = day
        text.append("  %sB/day (%d B per heartbeat, %d B per poll, both directions)" %
                    (fleet_model.Human(day), args.bytes_per_heartbeat, args.bytes_per_poll))
    bins = fleet_model.Series(served, 0, a + outage + b, 15)
    text.append("  requests/s per 15 s (mean/max): " +
                " ".join("%d:%.0f/%d" % (s, m, x) for s, m, x in bins))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)
    print("\n".join(text))
    return 0


def main():
    p = argparse.ArgumentParser(prog="velm_fleet_sim.py")
    sub = p.add_subparsers(dest="command", required=True)
    for name in ("run", "model"):
        s = sub.add_parser(name)
        s.add_argument("--agents", type=int, default=1000 if name == "run" else 100000)
        s.add_argument("--settings", help="JSON object of agent settings (default: none)")
        s.add_argument("--phase-a", type=int, default=180)
        s.add_argument("--phase-b", type=int, default=120)
        s.add_argument("--outage", type=int, default=60)
        if name == "run":
            s.add_argument("--agent", required=True)
            s.add_argument("--server", required=True)
            s.add_argument("--label", default="run")
            s.add_argument("--out", default="fleet-sim-out")
            s.add_argument("--phase-c", type=int, default=150)
            s.add_argument("--scratch", default="/var/tmp")
            s.add_argument("--keep", action="store_true", help="keep the scratch directory")
        else:
            s.add_argument("--bytes-per-heartbeat", type=int, default=0)
            s.add_argument("--bytes-per-poll", type=int, default=0)
            s.add_argument("--reports", nargs="*", help="report-*.json of runs whose steady "
                           "minutes give the bytes per heartbeat and per poll")
            s.add_argument("--json")
    args = p.parse_args()
    return cmdRun(args) if args.command == "run" else cmdModel(args)


if __name__ == "__main__":
    sys.exit(main())
