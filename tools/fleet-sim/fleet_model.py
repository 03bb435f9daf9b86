"""The arithmetic of the fleet simulation: the development server's request log read into
requests per second, the peak-to-mean ratio of a window, and a virtual-time model of a fleet of
agents that extrapolates what a real run of about a thousand agents shows to any size.

Pure functions of their inputs (no clock, no files), so that the smoke test can check them with
literal text and small fleets.

    counts = RequestsPerSecond(log_lines, start_unix)       # {second since start: requests}
    peak, mean, ratio = PeakToMean(counts, 0, 180, nominal)  # nominal: requests/s of the fleet
    model = Model(Rhythm(poll_seconds=15), agents=100_000)
    series = model.Run(seconds=600, outages=[(300, 360)])
"""

import datetime
import random
import re

# "2026/12/15 21:04:05 GET /api/v1/devices/commands 200 dev-1f2e": the server's request lines.
# Its other log lines ("result ...", "enrollment ...") have no method in the third place.
_REQUEST_LINE = re.compile(
    r"^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (GET|POST|PUT|DELETE|HEAD) (\S+) (\d{3})")


def ParseRequestLine(line, utc_offset_seconds=0):
    """One request line of the server's log -> (unix second, method, path, status), or None for
    any other line. The log writes local time: utc_offset_seconds is local minus UTC."""
    m = _REQUEST_LINE.match(line)
    if not m:
        return None
    y, mo, d, h, mi, s = (int(x) for x in m.group(1, 2, 3, 4, 5, 6))
    when = datetime.datetime(y, mo, d, h, mi, s, tzinfo=datetime.timezone.utc)
    return (int(when.timestamp()) - utc_offset_seconds, m.group(7), m.group(8), int(m.group(9)))


def Kind(path):
    """The endpoint a device path names: heartbeat, poll, result, enrollment or admin."""
    if path.startswith("/admin/"):
        return "admin"
    if path == "/api/v1/devices/heartbeat":
        return "heartbeat"
    if path == "/api/v1/devices/commands":
        return "poll"
    if path.startswith("/api/v1/commands/") and path.endswith("/result"):
        return "result"
    if path.startswith("/api/v1/enrollment/"):
        return "enrollment"
    return "other"


def RequestsPerSecond(lines, start_unix, utc_offset_seconds=0, kinds=None):
    """Device requests per whole second since start_unix: {second: count}. Admin requests (the
    simulation's own) are left out; kinds, if given, keeps only those endpoints."""
    counts = {}
    for line in lines:
        parsed = ParseRequestLine(line, utc_offset_seconds)
        if parsed is None:
            continue
        when, _, path, _ = parsed
        kind = Kind(path)
        if kind == "admin" or (kinds is not None and kind not in kinds):
            continue
        second = when - start_unix
        counts[second] = counts.get(second, 0) + 1
    return counts


def PeakToMean(counts, begin, end, mean_per_second):
    """The busiest second of [begin, end) against a mean rate -> (peak, window mean, ratio).
    The ratio divides by mean_per_second, the fleet's long-run rate, so that a window that holds
    a ramp or a gap is judged against the load the server is built for."""
    window = [counts.get(s, 0) for s in range(begin, end)]
    if not window:
        return 0, 0.0, 0.0
    peak = max(window)
    ratio = peak / mean_per_second if mean_per_second > 0 else 0.0
    return peak, sum(window) / len(window), ratio


def Series(counts, begin, end, step):
    """[(bin start, mean/s, max/s)] of [begin, end) in bins of step seconds."""
    out = []
    for b in range(begin, end, step):
        window = [counts.get(s, 0) for s in range(b, min(b + step, end))]
        out.append((b, sum(window) / len(window), max(window)))
    return out


class Rhythm:
    """The timing settings of one agent, as its configuration gives them."""

    def __init__(self, poll_seconds=15, heartbeat_seconds=60, use_heartbeat_seconds=False,
                 splay_seconds=0, poll_jitter_percent=0, backoff=False):
        self.poll_seconds = poll_seconds
        self.heartbeat_seconds = heartbeat_seconds
        self.use_heartbeat_seconds = use_heartbeat_seconds
        self.splay_seconds = splay_seconds
        self.poll_jitter_percent = poll_jitter_percent
        self.backoff = backoff

    def HeartbeatEvery(self):
        """Seconds between heartbeats: every cycle unless use_heartbeat_seconds holds and
        heartbeat_seconds is at least the poll interval."""
        if self.use_heartbeat_seconds and self.heartbeat_seconds >= self.poll_seconds:
            return self.heartbeat_seconds
        return self.poll_seconds

    def MeanRequestsPerSecond(self):
        """Requests one agent sends per second in the long run (heartbeats and polls)."""
        return 1.0 / self.poll_seconds + 1.0 / self.HeartbeatEvery()


class Model:
    """A virtual-time fleet: every agent follows its Rhythm; the server answers at once unless
    it is down (refused: the cycle fails at once). A cycle sends its heartbeat (when due) and
    its poll in the same second. Nothing queues at the server, so the model shows what the
    agents' timing alone does to the load."""

    def __init__(self, rhythm, agents, seed=1):
        self.rhythm = rhythm
        self.agents = agents
        self.random = random.Random(seed)

    def _wait(self, failures):
        r = self.rhythm
        if r.backoff and failures > 0:
            # The agent's back-off: the poll interval plus a uniform share of the doubled
            # ceiling above it, the ceiling capped at 16 intervals or an hour.
            cap = min(16 * r.poll_seconds, 3600)
            ceiling = min(cap, r.poll_seconds * 2 ** min(failures, 16))
            return r.poll_seconds + self.random.uniform(0, ceiling - r.poll_seconds)
        share = r.poll_jitter_percent / 100.0
        return r.poll_seconds * (1 + self.random.uniform(-share, share))

    def Run(self, seconds, outages=(), start_spread_seconds=0):
        """Requests per second over [0, seconds) for a fleet started at 0 (every agent within
        start_spread_seconds, uniformly; 0: in the same second). outages: [(begin, end)] during
        which every request is refused. -> {"served": [count per second], "refused": [...]}"""
        served = [0] * seconds
        refused = [0] * seconds
        r = self.rhythm
        every = r.HeartbeatEvery()

        def down(t):
            return any(b <= t < e for b, e in outages)

        for _ in range(self.agents):
            t = self.random.uniform(0, start_spread_seconds) if start_spread_seconds else 0.0
            if r.splay_seconds:
                t += self.random.uniform(0, r.splay_seconds)
            heartbeat_due = t
            failures = 0
            while t < seconds:
                second = int(t)
                sends = 2 if t >= heartbeat_due else 1
                if sends == 2 and every > r.poll_seconds:
                    heartbeat_due = t + every  # due again a period after it went out, sent or not
                if down(t):
                    refused[second] += sends
                    failures += 1
                else:
                    served[second] += sends
                    failures = 0
                t += self._wait(failures) if r.backoff or r.poll_jitter_percent else r.poll_seconds
        return {"served": served, "refused": refused}


def BytesPerDay(rhythm, agents, bytes_per_heartbeat, bytes_per_poll):
    """Bytes the fleet moves in a day in steady state (both directions, as measured per
    exchange)."""
    per_agent = (bytes_per_heartbeat / rhythm.HeartbeatEvery() +
                 bytes_per_poll / rhythm.poll_seconds)
    return per_agent * agents * 86400


def BytesPerExchange(windows):
    """Bytes per heartbeat and per poll from measured windows [(heartbeats, polls, bytes)]: the
    least-squares solution of heartbeats * h + polls * p = bytes. Needs two windows whose mix of
    heartbeats and polls differs (a run with a heartbeat every cycle beside one with a heartbeat
    every 300 s); otherwise None."""
    shh = sum(h * h for h, _, _ in windows)
    spp = sum(p * p for _, p, _ in windows)
    shp = sum(h * p for h, p, _ in windows)
    shb = sum(h * b for h, _, b in windows)
    spb = sum(p * b for _, p, b in windows)
    det = shh * spp - shp * shp
    if det <= 1e-9 * max(shh * spp, 1):
        return None
    return ((shb * spp - spb * shp) / det, (spb * shh - shb * shp) / det)


def Human(n):
    """1234567 -> "1.23 M"; for the report's bytes and rates."""
    for unit, size in (("T", 1e12), ("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if abs(n) >= size:
            return "%.3g %s" % (n / size, unit)
    return "%.3g " % n
