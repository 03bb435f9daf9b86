"""Smoke test of the fleet simulation's arithmetic: the log parsing, the windows and the model.
The simulation itself (a thousand agents, minutes) is a benchmark, not a test."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet_model  # noqa: E402

START = 1797368640  # 2026-12-15 21:04:00 UTC


class LogTest(unittest.TestCase):
    def test_request_lines_are_read_and_other_lines_skipped(self):
        cases = [
            {"line": "2026/12/15 21:04:05 GET /api/v1/devices/commands 200 dev-1f2e",
             "want": (START + 5, "GET", "/api/v1/devices/commands", 200)},
            {"line": "2026/12/15 21:04:05 POST /api/v1/commands/cmd-9/result 500 dev-1f2e",
             "want": (START + 5, "POST", "/api/v1/commands/cmd-9/result", 500)},
            {"line": "2026/12/15 21:04:05 result cmd-9: success", "want": None},
            {"line": "2026/12/15 21:04:05 enrollment e-1 for desk: registration code AB",
             "want": None},
            {"line": "garbage", "want": None},
        ]
        for c in cases:
            with self.subTest(line=c["line"]):
                self.assertEqual(fleet_model.ParseRequestLine(c["line"]), c["want"])

    def test_local_time_is_taken_back_to_utc(self):
        parsed = fleet_model.ParseRequestLine("2026/12/15 22:04:00 GET /x 200", 3600)
        self.assertEqual(parsed[0], START)

    def test_requests_per_second_count_device_requests_only(self):
        lines = [
            "2026/12/15 21:04:00 POST /api/v1/devices/heartbeat 204 d1",
            "2026/12/15 21:04:00 GET /api/v1/devices/commands 200 d1",
            "2026/12/15 21:04:02 GET /api/v1/devices/commands 200 d2",
            "2026/12/15 21:04:02 POST /admin/commands 200",
            "2026/12/15 21:04:02 result cmd-1: success",
        ]
        self.assertEqual(fleet_model.RequestsPerSecond(lines, START), {0: 2, 2: 1})
        self.assertEqual(fleet_model.RequestsPerSecond(lines, START, kinds={"poll"}),
                         {0: 1, 2: 1})

    def test_peak_is_judged_against_the_mean_rate_given(self):
        counts = {0: 30, 1: 0, 2: 0, 3: 10}
        self.assertEqual(fleet_model.PeakToMean(counts, 0, 4, 10.0), (30, 10.0, 3.0))
        self.assertEqual(fleet_model.PeakToMean(counts, 1, 3, 10.0), (0, 0.0, 0.0))
        self.assertEqual(fleet_model.Series(counts, 0, 4, 2), [(0, 15.0, 30), (2, 5.0, 10)])

    def test_bytes_per_exchange_need_two_different_mixes(self):
        # 300 B a heartbeat, 100 B a poll.
        both = [(60, 60, 60 * 300 + 60 * 100), (3, 60, 3 * 300 + 60 * 100)]
        h, p = fleet_model.BytesPerExchange(both)
        self.assertAlmostEqual(h, 300)
        self.assertAlmostEqual(p, 100)
        self.assertIsNone(fleet_model.BytesPerExchange([(60, 60, 24000)]))
        self.assertIsNone(fleet_model.BytesPerExchange([(60, 60, 24000), (30, 30, 12000)]))


class ModelTest(unittest.TestCase):
    def test_heartbeat_interval_follows_the_settings(self):
        cases = [
            {"rhythm": fleet_model.Rhythm(), "every": 15, "rate": 2 / 15},
            {"rhythm": fleet_model.Rhythm(use_heartbeat_seconds=True, heartbeat_seconds=300),
             "every": 300, "rate": 1 / 15 + 1 / 300},
            {"rhythm": fleet_model.Rhythm(use_heartbeat_seconds=True, heartbeat_seconds=5),
             "every": 15, "rate": 2 / 15},
            {"rhythm": fleet_model.Rhythm(use_heartbeat_seconds=True, heartbeat_seconds=-1),
             "every": 15, "rate": 2 / 15},
        ]
        for c in cases:
            with self.subTest(every=c["every"]):
                self.assertEqual(c["rhythm"].HeartbeatEvery(), c["every"])
                self.assertAlmostEqual(c["rhythm"].MeanRequestsPerSecond(), c["rate"])

    def test_a_fleet_started_together_stays_together_with_the_defaults(self):
        rhythm = fleet_model.Rhythm()
        served = fleet_model.Model(rhythm, agents=30).Run(60)["served"]
        self.assertEqual([s for s, n in enumerate(served) if n], [0, 15, 30, 45])
        self.assertEqual(max(served), 60)
        counts = dict(enumerate(served))
        self.assertAlmostEqual(fleet_model.PeakToMean(counts, 0, 60, 30 * 2 / 15)[2], 15.0)

    def test_splay_and_jitter_spread_the_fleet(self):
        rhythm = fleet_model.Rhythm(splay_seconds=60, poll_jitter_percent=20,
                                    use_heartbeat_seconds=True, heartbeat_seconds=300)
        served = fleet_model.Model(rhythm, agents=3000).Run(240)["served"]
        mean = 3000 * rhythm.MeanRequestsPerSecond()
        _, _, ratio = fleet_model.PeakToMean(dict(enumerate(served)), 0, 240, mean)
        self.assertLess(ratio, 1.6)

    def test_an_outage_refuses_and_backoff_thins_the_retries(self):
        outage = [(30, 150)]
        plain = fleet_model.Model(fleet_model.Rhythm(), agents=100).Run(150, outage)
        backoff = fleet_model.Model(fleet_model.Rhythm(backoff=True), agents=100).Run(150, outage)
        self.assertEqual(sum(plain["served"][30:]), 0)
        self.assertEqual(sum(plain["refused"]), 100 * 2 * 8)
        self.assertLess(sum(backoff["refused"]), sum(plain["refused"]) / 2)

    def test_bytes_per_day(self):
        rhythm = fleet_model.Rhythm(use_heartbeat_seconds=True, heartbeat_seconds=300)
        day = fleet_model.BytesPerDay(rhythm, 1000, bytes_per_heartbeat=3000, bytes_per_poll=600)
        self.assertAlmostEqual(day, 1000 * 86400 * (3000 / 300 + 600 / 15))
        self.assertEqual(fleet_model.Human(1.5e9), "1.5 G")


if __name__ == "__main__":
    unittest.main()
