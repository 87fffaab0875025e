#!/usr/bin/python3
"""The benchmark documents come from the saved figures alone: the goals are
judged from them and every goal is listed, met, not met or not measured; a
Clear click not seen is said so, never given a figure; the README's summary
is replaced only between its markers, and the measured choices mark the
value the code keeps."""

import copy
import os
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "bench"))
import report  # noqa: E402

DEFAULTS = report.code_defaults(os.path.join(SOURCE_DIR, "tovrel", "tuning.h"))


def relay_round(seconds, round_trip_us, idle=0.0, quiet_us=(100.0,), paced=0.0):
    """One round of one path: 1 MB each way in `seconds`."""
    return [
        {
            "bytes": 1e6,
            "upstream_s": seconds,
            "downstream_s": seconds,
            "exchange_median_us": round_trip_us,
            "exchange_p99_us": 2 * round_trip_us,
            "cpu_waiting": idle,
            "cpu_idle": idle,
            "quiet_byte_samples_us": list(quiet_us),
            "quiet_byte_median_us": sorted(quiet_us)[len(quiet_us) // 2],
            "cpu_paced": paced,
            "paced_median_us": round_trip_us,
        },
        4096,
    ]


def relay(paths):
    """{name: (seconds, round trip µs, idle CPU %, quiet bytes µs)}, two equal rounds each."""
    return {
        "names": list(paths),
        "tovrels": [n for n in paths if n.startswith("tovrel")],
        "rounds": {n: [relay_round(*p), relay_round(*p)] for n, p in paths.items()},
        "clicks": {},
        "clear_method": report.CLEAR_METHOD,
    }


def raw_run(paths, channel=None):
    raw = {
        "settings": {
            "rounds": 2,
            "clear_clicks": 0,
            "bytes": 1000000,
            "count": 10,
            "channel_count": 10,
            "idle_seconds": 1.0,
            "quiet_count": 1,
            "paced_count": 1,
            "paced_gap": 0.2,
            "startup_runs": 1,
        },
        "machine": [
            "Machine: 4 logical CPUs (nproc), test, Linux test; load average at " "start 0 0 0.",
            "Command: `test` (2026-01-01 00:00).",
        ],
        "date": "2026-01-01",
        "steal": "steal 0.0%.",
        "relay": relay(paths),
    }
    if channel:
        raw["channel"] = channel
    return raw


SOCAT = "socat -b 16384"
BASE = {"direct (no relay)": (0.5, 50.0), SOCAT: (1.0, 100.0, 0.0)}


def goals_of(raw):
    return {goal: met for goal, _, met in report.report(raw)[1]}


def goal_lines(raw):
    """The goals table's rows, by goal, as the document shows them."""
    lines = report.report(raw)[0]
    table = lines[lines.index("### Goals") :]
    return {row.split(" | ")[0][2:]: row for row in table if row.startswith("| ")}


def with_clicks(raw, clicks):
    raw["relay"]["clicks"] = clicks
    raw["settings"]["clear_clicks"] = len(next(iter(clicks.values())))
    return raw


class Goals(unittest.TestCase):
    def test_judged_from_paired_ratios(self):
        # (tovrel's seconds for 1 MB, its round trip µs, idle CPU %, quiet byte µs) against
        # socat's 1 s and 100 µs: each row names the goals it must meet and miss.
        cases = [
            (
                (1.0, 100.0, 0.5, (1500.0,)),
                {
                    "as fast": True,
                    "no worse": True,
                    "0.75x": True,
                    "1.1x": True,
                    "idle": True,
                    "quiet median": True,
                },
            ),
            (
                (1.25, 105.0, 1.5, (2500.0,)),
                {
                    "as fast": False,
                    "no worse": False,
                    "0.75x": True,
                    "1.1x": True,
                    "idle": False,
                    "quiet median": False,
                },
            ),
            (
                (1.5, 120.0, 1.0, (2000.0,)),
                {
                    "as fast": False,
                    "0.75x": False,
                    "1.1x": False,
                    "idle": True,
                    "quiet median": True,
                },
            ),
        ]
        names = {
            "as fast": "tovrel at least as fast as socat -b 16384 (both directions)",
            "no worse": "tovrel's median round trip no worse than socat -b 16384's",
            "0.75x": "tovrel's throughput at least 0.75x socat -b 16384's, client to server",
            "1.1x": "tovrel's median round trip at most 1.1x socat -b 16384's",
            "idle": "CPU while connected and idle at most 1% of a core (median)",
            "quiet median": "first byte after a second of quiet: median at most 2 ms",
        }
        for tovrel, expected in cases:
            with self.subTest(tovrel=tovrel):
                goals = goals_of(raw_run(dict(BASE, tovrel=tovrel)))
                for key, met in expected.items():
                    self.assertEqual(goals[names[key]], met, key)

    def test_against_the_build_before(self):
        faster = dict(BASE, tovrel=(0.8, 90.0), **{"tovrel (before)": (1.0, 100.0)})
        slower = dict(BASE, tovrel=(1.25, 120.0), **{"tovrel (before)": (1.0, 100.0)})
        for paths, met in ((faster, True), (slower, False)):
            with self.subTest(met=met):
                goals = goals_of(raw_run(paths))
                self.assertEqual(
                    goals[
                        "throughput client to server no worse than tovrel "
                        "(before) (paired rounds)"
                    ],
                    met,
                )
                self.assertEqual(
                    goals["round trip no worse than tovrel (before) (paired " "rounds)"], met
                )

    def test_channel_goal(self):
        for library, met in ((14.0, True), (15.0, False)):
            with self.subTest(library=library):
                channel = dict(CHANNEL, library_median_us=library)
                goals = goals_of(raw_run(dict(BASE, tovrel=(1.0, 100.0)), channel))
                self.assertEqual(
                    goals["the library adds under 50% to the bare round trip (median)"], met
                )


class EveryGoal(unittest.TestCase):
    def test_a_goal_the_run_did_not_measure_says_so(self):
        # No clicks on Clear, no build before, no channel section: their goals
        # are listed all the same, as not measured.
        raw = raw_run(dict(BASE, tovrel=(1.0, 100.0)))
        rows = goal_lines(raw)
        self.assertEqual(list(rows)[1:], report.goal_names())
        unmeasured = [
            report.GOAL_CLEAR,
            report.GOAL_BEFORE_THROUGHPUT % ("client to server", report.BEFORE),
            report.GOAL_BEFORE_THROUGHPUT % ("server to client", report.BEFORE),
            report.GOAL_BEFORE_ROUND_TRIP % report.BEFORE,
            report.GOAL_CHANNEL,
        ]
        for goal in report.goal_names():
            with self.subTest(goal=goal):
                result = rows[goal].rstrip(" |").rsplit("| ", 1)[1]
                self.assertEqual(result, "not measured" if goal in unmeasured else "met")
        self.assertNotIn(
            None, [goals_of(raw)[g] for g in report.goal_names() if g not in unmeasured]
        )

    def test_the_prose_tells_goals_not_met_from_goals_not_measured(self):
        # Slower than socat beside a build before, and no clicks on Clear.
        paths = dict(BASE, tovrel=(1.5, 100.0), **{"tovrel (before)": (1.0, 100.0)})
        document = report.results_document(raw_run(paths, CHANNEL), None, DEFAULTS)
        missed = next(
            line for line in document.splitlines() if line.startswith("Goals this run did not meet")
        )
        unmeasured = "Goals this run did not measure: %s." % report.GOAL_CLEAR
        self.assertIn(report.GOAL_AS_FAST, missed)
        self.assertNotIn(report.GOAL_CLEAR, missed)
        self.assertIn(unmeasured, document.splitlines())

    def test_a_full_run_measures_every_goal(self):
        paths = dict(BASE, tovrel=(1.0, 100.0), **{"tovrel (before)": (1.0, 100.0)})
        raw = with_clicks(raw_run(paths, CHANNEL), {"tovrel": [5.0], "tovrel (before)": [5.0]})
        goals = goals_of(raw)
        self.assertEqual(list(goals), report.goal_names())
        self.assertNotIn(None, goals.values())
        document = report.results_document(raw, None, DEFAULTS)
        self.assertNotIn("not measured", document)
        self.assertNotIn("Goals this run did not measure", document)


CHANNEL = {
    "library_median_us": 11.0,
    "library_p99_us": 20.0,
    "bare_median_us": 10.0,
    "bare_p99_us": 12.0,
}


class Clear(unittest.TestCase):
    def test_a_click_not_seen_is_said_so_and_misses_the_goal(self):
        # (clicks of this build, ms or None for not seen; the goal met; what the
        # goal's row says it measured; the Clear table's row)
        cases = [
            ([5.0, 6.0, 7.0], True, "6.0 ms", "| tovrel | 3 | 0 | 6.0 | 5.0–7.0 |"),
            ([40.0, 60.0, 70.0], False, "60.0 ms", "| tovrel | 3 | 0 | 60.0 | 40.0–70.0 |"),
            (
                [5.0, None, 7.0],
                False,
                "not seen in 1 of 3 clicks; 6.0 ms over the 2 seen",
                "| tovrel | 3 | 1 | 6.0 | 5.0–7.0 |",
            ),
            (
                [None, None],
                False,
                "not seen in any of 2 clicks",
                "| tovrel | 2 | 2 | not seen | not seen | not seen |",
            ),
            # Runs saved by the method before recorded a click not seen as infinite.
            (
                [5.0, float("inf")],
                False,
                "not seen in 1 of 2 clicks; 5.0 ms over the 1 seen",
                "| tovrel | 2 | 1 | 5.0 | 5.0–5.0 |",
            ),
        ]
        for clicks, met, measured, row in cases:
            with self.subTest(clicks=clicks):
                raw = with_clicks(raw_run(dict(BASE, tovrel=(1.0, 100.0))), {"tovrel": clicks})
                self.assertEqual(goals_of(raw)[report.GOAL_CLEAR], met)
                self.assertIn(
                    "| %s | %s | %s |" % (report.GOAL_CLEAR, measured, report.mark(met)),
                    goal_lines(raw)[report.GOAL_CLEAR],
                )
                lines = report.report(raw)[0]
                self.assertTrue(any(line.startswith(row) for line in lines), row)
                self.assertNotIn("inf", " ".join(lines))

    def test_the_prose_says_when_a_click_was_not_seen(self):
        paths = dict(BASE, tovrel=(1.0, 100.0), **{"tovrel (before)": (1.0, 100.0)})
        cases = [
            (
                [5.0, 7.0],
                "The Clear click restarts both counters on the screen in 6.0 ms (median).",
            ),
            ([5.0, None], "The Clear click's restart was not seen in 1 of 2 clicks."),
        ]
        for clicks, sentence in cases:
            with self.subTest(clicks=clicks):
                raw = with_clicks(raw_run(paths), {"tovrel": clicks, "tovrel (before)": [5.0, 5.0]})
                self.assertIn(sentence, report.results_document(raw, None, DEFAULTS))

    def test_figures_of_the_earlier_method_are_not_shown(self):
        raw = with_clicks(raw_run(dict(BASE, tovrel=(1.0, 100.0))), {"tovrel": [5.0, 6.0]})
        del raw["relay"]["clear_method"]
        document = report.results_document(raw, None, DEFAULTS)
        self.assertIn("This run's Clear figures were measured by an earlier method", document)
        self.assertIsNone(goals_of(raw)[report.GOAL_CLEAR])
        self.assertNotIn("| program | clicks | not seen |", document)

    def test_the_method_tells_how_a_restart_is_told(self):
        document = report.results_document(raw_run(dict(BASE, tovrel=(1.0, 100.0))), None, DEFAULTS)
        method = document[document.index("## Method") : document.index("## Results")]
        self.assertIn("no more than the bytes the relay can have received", method)
        self.assertIn("once both counters show 2147483647", method)
        self.assertIn("A click counts as not seen", method)
        self.assertNotIn("fewer digits", method)


class Summary(unittest.TestCase):
    README = "# Title\n\nBefore.\n\n%s\nold figures\n%s\n\nAfter.\n" % (
        report.SUMMARY_BEGIN,
        report.SUMMARY_END,
    )

    def test_replaces_only_between_the_markers_and_again(self):
        lines = report.summary_lines(raw_run(dict(BASE, tovrel=(1.25, 110.0))))
        once = report.replace_summary(self.README, lines)
        self.assertNotIn("old figures", once)
        self.assertTrue(once.startswith("# Title\n\nBefore.\n\n" + report.SUMMARY_BEGIN))
        self.assertTrue(once.endswith(report.SUMMARY_END + "\n\nAfter.\n"))
        self.assertIn("0.80 (client to server)", once)
        self.assertIn("1.10 times socat's", once)
        self.assertEqual(report.replace_summary(once, lines), once)

    def test_a_readme_without_markers_changes_nothing(self):
        with tempfile.TemporaryDirectory() as folder:
            readme, results = os.path.join(folder, "README.md"), os.path.join(folder, "R.md")
            for text in ("# no markers\n", "%s\n%s\n" % (report.SUMMARY_END, report.SUMMARY_BEGIN)):
                with self.subTest(text=text):
                    with open(readme, "w") as f:
                        f.write(text)
                    with self.assertRaises(report.ReportError):
                        report.write_documents(
                            raw_run(dict(BASE, tovrel=(1.0, 100.0))),
                            None,
                            DEFAULTS,
                            results,
                            readme,
                        )
                    with open(readme) as f:
                        self.assertEqual(f.read(), text)
                    self.assertFalse(os.path.exists(results))


class Choices(unittest.TestCase):
    def test_every_setting_studied_is_in_the_code_with_its_kept_value(self):
        for study in report.CHOICE_STUDIES:
            with self.subTest(study=study.define):
                self.assertIn(DEFAULTS[study.define], study.values)
        labels = [label for label, _ in report.choice_builds(DEFAULTS)]
        self.assertEqual(len(labels), len(set(labels)))

    def choices(self, rest_slack_figures):
        """A choices run whose relay rest slack builds show the given (idle
        CPU %, quiet byte µs); every other build as the plain one."""
        paths = {SOCAT: (1.0, 100.0)}
        for label, defines in report.choice_builds(DEFAULTS):
            paths[label] = (1.0, 100.0, 0.5, (1000.0,))
            value = defines.get(
                "TOVREL_RELAY_REST_SLACK_NS", DEFAULTS["TOVREL_RELAY_REST_SLACK_NS"]
            )
            if value in rest_slack_figures:
                idle, quiet = rest_slack_figures[value]
                paths[label] = (1.0, 100.0, idle, (quiet,))
        raw = raw_run(paths)
        return raw

    def test_rest_slack_sentence_follows_the_figures(self):
        kept = DEFAULTS["TOVREL_RELAY_REST_SLACK_NS"]
        others = [v for v in report.CHOICE_STUDIES[1].values if v != kept]
        cases = [
            (
                {v: (1.5, 1000.0) for v in report.CHOICE_STUDIES[1].values}
                | {others[-1]: (0.8, 1900.0)},
                "In this run %s met both goals" % report.human_duration_ns(others[-1]),
            ),
            (
                {v: (1.5, 1000.0) for v in report.CHOICE_STUDIES[1].values},
                "In this run no slack met both goals",
            ),
        ]
        for figures, sentence in cases:
            with self.subTest(sentence=sentence):
                text = "\n".join(report.report_choices(self.choices(figures), DEFAULTS))
                self.assertIn(sentence, text)

    def test_document_marks_the_kept_values(self):
        raw = raw_run(dict(BASE, tovrel=(1.0, 100.0)))
        text = report.results_document(raw, copy.deepcopy(self.choices({})), DEFAULTS)
        for study in report.CHOICE_STUDIES:
            with self.subTest(study=study.define):
                kept = report.as_duration(study.define, DEFAULTS[study.define]) + " (kept)"
                self.assertIn("| %s |" % kept, text)
        self.assertNotIn("No build choices measured yet", text)
        self.assertIn("No build choices measured yet", report.results_document(raw, None, DEFAULTS))


if __name__ == "__main__":
    unittest.main()
