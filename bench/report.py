"""Turns the raw figures of a benchmark run into Markdown: the report that
tools/bench.sh prints, bench/RESULTS.md and the README's short summary.

Nothing here measures: run_bench.py does, and saves what it measured as JSON,
so that a report can be written again from the same figures."""

import math
import statistics
import subprocess
from types import SimpleNamespace

import clear_figure

SUMMARY_BEGIN = "<!-- benchmark summary: written by tools/bench.sh --save; do not edit by hand -->"
SUMMARY_END = "<!-- end of benchmark summary -->"
SOCAT = "socat -b 16384"
DIRECTIONS = (("upstream_s", "client to server"), ("downstream_s", "server to client"))

# A relay at rest is measured once it has settled: any program spends a
# little after a change of state, and what counts here is what it spends for
# as long as nothing happens.
SETTLE_SECONDS = 0.5


class ReportError(Exception):
    pass


# ------------------------------------------------------------------ numbers


def gbps(figures, key):
    return figures["bytes"] / figures[key] / 1e9


def percentile(values, p):
    """The sample at fraction p of the sorted values, nearest rank (as relay_peer's)."""
    values = sorted(values)
    return values[max(1, math.ceil(p * len(values))) - 1]


def quartiles(values):
    values = sorted(values)
    if len(values) >= 4:
        q1, _, q3 = statistics.quantiles(values, n=4)
        return q1, q3
    return values[0], values[-1]


def spread(values, fmt="%.2f"):
    """Median, then min–max and the middle half (interquartile range)."""
    values = sorted(values)
    q1, q3 = quartiles(values)
    return (
        fmt % statistics.median(values),
        (fmt + "–" + fmt) % (values[0], values[-1]),
        (fmt + "–" + fmt) % (q1, q3),
    )


def human_bytes(n):
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= size and n % size == 0:
            return "%d %s" % (n // size, unit)
    return "%d bytes" % n


def human_duration_ns(ns):
    for unit, size in (("s", 10**9), ("ms", 10**6), ("µs", 10**3)):
        if ns >= size and ns % size == 0:
            return "%d %s" % (ns // size, unit)
    return "%d ns" % ns


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return lines


def mark(met):
    """A goal's result: met, NOT met, or, where the run measured nothing for
    it (None), not measured."""
    if met is None:
        return "not measured"
    return "met" if met else "NOT met"


# Every goal, in the order of the goals table; the goals against the build
# before name that build.
GOAL_AS_FAST = "tovrel at least as fast as %s (both directions)" % SOCAT
GOAL_ROUND_TRIP = "tovrel's median round trip no worse than %s's" % SOCAT
GOAL_THROUGHPUT = "tovrel's throughput at least 0.75x %s's, %%s" % SOCAT
GOAL_ROUND_TRIP_MOST = "tovrel's median round trip at most 1.1x %s's" % SOCAT
GOAL_CLEAR = "Clear under full two-way load: both counters restart within 50 ms (median)"
GOAL_CPU_WAITING = "CPU while waiting for a client at most 0.5% of a core (median)"
GOAL_CPU_IDLE = "CPU while connected and idle at most 1% of a core (median)"
GOAL_QUIET_MEDIAN = "first byte after a second of quiet: median at most 2 ms"
GOAL_QUIET_P99 = "first byte after a second of quiet: p99 at most 5 ms"
GOAL_BEFORE_THROUGHPUT = "throughput %s no worse than %s (paired rounds)"
GOAL_BEFORE_ROUND_TRIP = "round trip no worse than %s (paired rounds)"
GOAL_CHANNEL = "the library adds under 50% to the bare round trip (median)"
BEFORE = "tovrel (before)"


def goal_names(before=BEFORE):
    return (
        [GOAL_AS_FAST, GOAL_ROUND_TRIP]
        + [GOAL_THROUGHPUT % label for _, label in DIRECTIONS]
        + [GOAL_ROUND_TRIP_MOST, GOAL_CLEAR, GOAL_CPU_WAITING, GOAL_CPU_IDLE]
        + [GOAL_QUIET_MEDIAN, GOAL_QUIET_P99]
        + [GOAL_BEFORE_THROUGHPUT % (label, before) for _, label in DIRECTIONS]
        + [GOAL_BEFORE_ROUND_TRIP % before, GOAL_CHANNEL]
    )


def goal_rows(goals, before=BEFORE):
    """(goal, measured, met) of every goal, met None for those the run did
    not measure, in the table's order."""
    judged = {goal: (measured, met) for goal, measured, met in goals}
    rows = [
        (goal,) + judged.pop(goal, ("no figures in this run", None)) for goal in goal_names(before)
    ]
    return rows + [(goal, measured, met) for goal, (measured, met) in judged.items()]


# ---------------------------------------------------------------- Clear


def clicks_seen(clicks):
    """The figures, ms, of the clicks whose restart was seen; a click not
    seen is None, and a figure that is not finite counts as not seen."""
    return [c for c in clicks if c is not None and math.isfinite(c)]


def clear_measured(clicks):
    seen = clicks_seen(clicks)
    if not seen:
        return "not seen in any of %d clicks" % len(clicks)
    median = "%.1f ms" % statistics.median(seen)
    if len(seen) == len(clicks):
        return median
    return "not seen in %d of %d clicks; %s over the %d seen" % (
        len(clicks) - len(seen),
        len(clicks),
        median,
        len(seen),
    )


def clear_met(clicks):
    seen = clicks_seen(clicks)
    return bool(seen) and len(seen) == len(clicks) and statistics.median(seen) <= 50


def clear_row(name, clicks):
    seen = clicks_seen(clicks)
    figures = spread(seen, "%.1f") if seen else ("not seen",) * 3
    return (name, len(clicks), len(clicks) - len(seen)) + tuple(figures)


def clear_limits():
    return (
        "A click counts as not seen when the counters do not show that within %g s of it, or "
        "before the relay can have received %d bytes in either direction since it: from then "
        "on a restarted count could be back at %d."
        % (clear_figure.SEEN_WITHIN_S, clear_figure.COUNT_CEILING, clear_figure.COUNT_CEILING)
    )


# What a run's raw figures hold when their Clear figures come from this
# method. Figures without it counted digits, which cannot tell a restarted
# count from one that has grown back.
CLEAR_METHOD = "count begun after the click"


# ------------------------------------------------------------------- relays


class RelayFigures:
    """One relay run's rounds, with the ratios the tables and goals share."""

    def __init__(self, relay):
        self.names = relay["names"]
        self.tovrels = relay["tovrels"]
        self.rounds = relay["rounds"]
        self.clicks = relay.get("clicks") or {}
        self.earlier_clicks = relay.get("clear_method") != CLEAR_METHOD and bool(self.clicks)
        if self.earlier_clicks:
            self.clicks = {}
        self.figures = {n: [f for f, _ in self.rounds[n]] for n in self.names}

    def series(self, name, key):
        return [f[key] for f in self.figures[name]]

    def median(self, name, key):
        return statistics.median(self.series(name, key))

    def paired(self, name, other, value):
        return [value(a) / value(b) for a, b in zip(self.figures[name], self.figures[other])]

    def throughput_ratios(self, name, key, other=SOCAT):
        return self.paired(name, other, lambda f: gbps(f, key))

    def round_trip_ratios(self, name, other=SOCAT):
        return self.paired(name, other, lambda f: f["exchange_median_us"])

    def quiet_samples(self, name):
        """Every first byte after quiet, µs, all rounds together, in order."""
        return sorted(v for f in self.figures[name] for v in f.get("quiet_byte_samples_us", []))

    def quiet(self, name):
        """Median and p99 of every first byte after quiet, in ms."""
        samples = self.quiet_samples(name)
        if not samples:
            return None
        return statistics.median(samples) / 1000, percentile(samples, 0.99) / 1000

    def peak_mib(self, name):
        return statistics.median(peak / 1024.0 for _, peak in self.rounds[name])


def report_relay(relay, s, goals, facts):
    r = RelayFigures(relay)
    names, tovrels = r.names, r.tovrels
    relays = [n for n in names if n != "direct (no relay)"]
    lines = [
        "### tovrel relay: throughput, one connection, %s each way in turn, %d rounds"
        % (human_bytes(s.bytes), s.rounds),
        "",
        "Every round measures each path once, in an order shuffled anew each round; "
        "median, then min–max, over the rounds.",
        "",
    ]
    rows = []
    for name in names:
        row = [name]
        for key, _ in DIRECTIONS:
            median, extent, _ = spread([gbps(f, key) for f in r.figures[name]])
            row += [median, extent]
        rows.append(row)
    lines += table(
        ("path", "client to server GB/s", "range", "server to client GB/s", "range"), rows
    )

    lines += [
        "",
        "Ratio to %s, paired within each round (median; min–max; " "interquartile range):" % SOCAT,
        "",
    ]
    rows = []
    ratios = {}
    for name in tovrels:
        row = [name]
        for key, _ in DIRECTIONS:
            paired = r.throughput_ratios(name, key)
            ratios[(name, key)] = statistics.median(paired)
            row += list(spread(paired))
        rows.append(row)
    lines += table(
        (
            "tovrel / " + SOCAT,
            "client to server",
            "min–max",
            "IQR",
            "server to client",
            "min–max",
            "IQR",
        ),
        rows,
    )

    lines += ["", "### tovrel relay: round trip, %d one-byte exchanges per round" % s.count, ""]
    rows = []
    for name in names:
        median, extent, _ = spread(r.series(name, "exchange_median_us"), "%.1f")
        p99, _, _ = spread(r.series(name, "exchange_p99_us"), "%.1f")
        rows.append((name, median, extent, p99))
    lines += table(
        ("path", "median µs (median of rounds)", "range", "p99 µs (median of rounds)"), rows
    )
    rtt = {}
    rows = []
    for name in tovrels:
        paired = r.round_trip_ratios(name)
        rtt[name] = statistics.median(paired)
        rows.append([name] + list(spread(paired)))
    lines += [""] + table(
        ("median round trip / %s's, paired" % SOCAT, "median", "min–max", "IQR"), rows
    )

    lines += [
        "",
        "### tovrel relay: CPU at rest (whole process, percent of one core, over %g s) "
        "and peak memory" % s.idle_seconds,
        "",
        "Measured %g s after the relay started listening, or after the connection went "
        "quiet; median, then min–max, over the rounds." % SETTLE_SECONDS,
        "",
    ]
    rows = []
    for name in relays:
        waiting = spread(r.series(name, "cpu_waiting"))
        idle = spread(r.series(name, "cpu_idle"))
        rows.append((name, waiting[0], waiting[1], idle[0], idle[1], "%.1f" % r.peak_mib(name)))
    lines += table(
        (
            "relay",
            "waiting for a client %",
            "range",
            "connected, idle %",
            "range",
            "peak memory (VmHWM) MiB",
        ),
        rows,
    )

    quiet = {}
    if s.quiet_count > 0:
        lines += [
            "",
            "### tovrel relay: the first byte after a second of quiet, %d per round, "
            "one way and the other in turn" % s.quiet_count,
            "",
            "From the send to the byte's arrival at the other end, every sample of every "
            "round taken together; the range is that of the rounds' medians.",
            "",
        ]
        rows = []
        for name in relays:
            samples = r.quiet_samples(name)
            per_round = [m / 1000 for m in r.series(name, "quiet_byte_median_us")]
            quiet[name] = r.quiet(name)
            rows.append(
                (
                    name,
                    len(samples),
                    "%.2f" % quiet[name][0],
                    "%.2f" % quiet[name][1],
                    "%.2f" % (samples[-1] / 1000),
                    "%.2f–%.2f" % (min(per_round), max(per_round)),
                )
            )
        lines += table(
            ("path", "samples", "median ms", "p99 ms", "max ms", "range of round medians ms"), rows
        )

    if s.paced_count > 0:
        lines += [
            "",
            "### tovrel relay: %d one-byte exchanges %g s apart, like keystrokes and "
            "their echoes" % (s.paced_count, s.paced_gap),
            "",
        ]
        rows = []
        for name in relays:
            cpu = spread(r.series(name, "cpu_paced"))
            echo = spread([m / 1000 for m in r.series(name, "paced_median_us")])
            rows.append((name, cpu[0], cpu[1], echo[0], echo[1]))
        lines += table(
            ("path", "CPU % (whole process)", "range", "median round trip ms", "range"), rows
        )

    clicks = r.clicks
    if clicks:
        lines += [
            "",
            '### tovrel: a click on "Clear receive stats" under full two-way load',
            "",
            "From a real click (XTEST), made while both counters show %d, to both "
            "counters showing, on the X server's pixels, a count begun after the click: no "
            "more than the bytes the relay can have received in its direction since. %s The "
            "figures are those of the clicks seen." % (clear_figure.COUNT_CEILING, clear_limits()),
            "",
        ]
        rows = [clear_row(name, clicks[name]) for name in tovrels]
        lines += table(("program", "clicks", "not seen", "median ms", "min–max ms", "IQR ms"), rows)
    elif r.earlier_clicks:
        lines += [
            "",
            '### tovrel: a click on "Clear receive stats" under full two-way load',
            "",
            "This run's Clear figures were measured by an earlier method, the counters showing "
            "fewer digits than at the click, which no longer tells a restart at tovrel's speed; "
            "they are not shown.",
        ]

    own, others = tovrels[0], tovrels[1:]

    def measured(fmt, value_of):
        text = fmt % value_of(own)
        for other in others:
            text += "; %s: " % other + fmt % value_of(other)
        return text

    slowest = lambda n: min(ratios[(n, k)] for k, _ in DIRECTIONS)
    goals.append(
        (
            GOAL_AS_FAST,
            measured("%.2f of socat's rate in the slower direction (median ratio)", slowest),
            slowest(own) >= 1.0,
        )
    )
    goals.append(
        (
            GOAL_ROUND_TRIP,
            measured("%.2f times socat's (median ratio)", lambda n: rtt[n]),
            rtt[own] <= 1.0,
        )
    )
    for key, label in DIRECTIONS:
        goals.append(
            (
                GOAL_THROUGHPUT % label,
                measured("%.2f (median ratio)", lambda n: ratios[(n, key)]),
                ratios[(own, key)] >= 0.75,
            )
        )
    goals.append(
        (
            GOAL_ROUND_TRIP_MOST,
            measured("%.2f (median ratio)", lambda n: rtt[n]),
            rtt[own] <= 1.1,
        )
    )
    if clicks:
        goals.append(
            (
                GOAL_CLEAR,
                measured("%s", lambda n: clear_measured(clicks[n])),
                clear_met(clicks[own]),
            )
        )

    median_of = lambda key: lambda n: r.median(n, key)
    goals.append(
        (
            GOAL_CPU_WAITING,
            measured("%.2f%%", median_of("cpu_waiting")),
            r.median(own, "cpu_waiting") <= 0.5,
        )
    )
    goals.append(
        (
            GOAL_CPU_IDLE,
            measured("%.2f%%", median_of("cpu_idle")),
            r.median(own, "cpu_idle") <= 1.0,
        )
    )
    if quiet:
        goals.append(
            (
                GOAL_QUIET_MEDIAN,
                measured("%.2f ms", lambda n: quiet[n][0]),
                quiet[own][0] <= 2.0,
            )
        )
        goals.append(
            (
                GOAL_QUIET_P99,
                measured("%.2f ms", lambda n: quiet[n][1]),
                quiet[own][1] <= 5.0,
            )
        )

    facts["relay"] = SimpleNamespace(
        figures=r, own=own, ratios=ratios, rtt=rtt, quiet=quiet, before=None
    )
    before = [n for n in others if "before" in n]
    if before:
        lines += [""] + report_against(r, own, before[0], goals, facts["relay"])
    return lines


def report_against(r, own, before, goals, relay_facts):
    # The same round measured both, so their ratio leaves out what the
    # machine did to that round: no worse means 1.0 is not above the
    # interquartile range (below it, for the round trip).
    lines = [
        "### This build against %s, paired within each round" % before,
        "",
        "Each round's figure of this build divided by that of the other build in the "
        "same round (median; min–max; interquartile range); above 1 is faster, for the "
        "round trip above 1 is slower.",
        "",
    ]
    rows = []
    paired_medians = {}
    for key, label in DIRECTIONS:
        paired = r.throughput_ratios(own, key, before)
        median, extent, iqr = spread(paired)
        rows.append(("throughput, " + label, median, extent, iqr))
        paired_medians[key] = (statistics.median(paired), quartiles(paired))
        goals.append(
            (
                GOAL_BEFORE_THROUGHPUT % (label, before),
                "%s of its rate (median; IQR %s)" % (median, iqr),
                quartiles(paired)[1] >= 1.0,
            )
        )
    paired = r.round_trip_ratios(own, before)
    median, extent, iqr = spread(paired)
    rows.append(("median round trip", median, extent, iqr))
    paired_medians["round_trip"] = (statistics.median(paired), quartiles(paired))
    goals.append(
        (
            GOAL_BEFORE_ROUND_TRIP % before,
            "%s times its round trip (median; IQR %s)" % (median, iqr),
            quartiles(paired)[0] <= 1.0,
        )
    )
    relay_facts.before = SimpleNamespace(name=before, paired=paired_medians)
    return lines + table(("measure", "this / before", "min–max", "IQR"), rows)


# ------------------------------------------------------ channel and start-up


def report_channel(figures, s, goals, facts):
    ratio = figures["library_median_us"] / figures["bare_median_us"]
    lines = ["### Channel: list request and answer, %d exchanges" % s.channel_count, ""]
    lines += table(
        ("path", "median µs", "p99 µs"),
        [
            (
                "libzarnexapi.so.0 + zxpeer peer",
                "%.1f" % figures["library_median_us"],
                "%.1f" % figures["library_p99_us"],
            ),
            (
                "bare Unix socket, same bytes",
                "%.1f" % figures["bare_median_us"],
                "%.1f" % figures["bare_p99_us"],
            ),
        ],
    )
    lines += [
        "",
        "Ratio library / bare (median): %.2f; p99: %.2f."
        % (ratio, figures["library_p99_us"] / figures["bare_p99_us"]),
    ]
    goals.append(
        (
            GOAL_CHANNEL,
            "adds %.0f%%" % ((ratio - 1) * 100),
            ratio < 1.5,
        )
    )
    facts["channel"] = SimpleNamespace(
        library=figures["library_median_us"], bare=figures["bare_median_us"], ratio=ratio
    )
    return lines


def report_startup(samples, s, facts):
    lines = [
        "### Start-up under Xvfb: exec to main window mapped, %d runs after one warm-up"
        % s.startup_runs,
        "",
    ]
    rows = []
    medians = {}
    for name, runs in samples.items():
        times = [seconds * 1000 for seconds, _ in runs]
        peaks = [peak / 1024.0 for _, peak in runs]
        medians[name] = statistics.median(times)
        rows.append(
            (
                name,
                "%.0f" % medians[name],
                "%.0f–%.0f" % (min(times), max(times)),
                "%.1f" % statistics.median(peaks),
            )
        )
    lines += table(("program", "median ms", "range ms", "peak memory (VmHWM) MiB"), rows)
    facts["startup"] = medians
    return lines


def report(raw):
    """The tables and the goals of one run: (lines, goals, facts). goals holds
    (goal, measured, met) of every goal, met None where the run measured
    nothing for it; facts the figures that the prose and the summary quote."""
    s = SimpleNamespace(**raw["settings"])
    judged, facts = [], {}
    lines = list(raw["machine"]) + [raw["steal"], ""]
    if raw.get("relay"):
        lines += report_relay(raw["relay"], s, judged, facts) + [""]
    if raw.get("channel"):
        lines += report_channel(raw["channel"], s, judged, facts) + [""]
    if raw.get("startup"):
        lines += report_startup(raw["startup"], s, facts) + [""]
    relay = facts.get("relay")
    goals = goal_rows(judged, relay.before.name if relay and relay.before else BEFORE)
    lines += ["### Goals", "", "Each goal, and whether this run's figures meet it:", ""]
    lines += table(
        ("goal", "measured", "result"),
        [(goal, measured, mark(met)) for goal, measured, met in goals],
    )
    lines.append("")
    return lines, goals, facts


# ------------------------------------------------------------ build choices


def code_defaults(header):
    """tovrel's tuning values, TOVREL_*, as the C preprocessor reads them from
    its header (tovrel/tuning.h) in a build that sets none: every macro the
    header defines, with the values a build may change among them."""
    try:
        done = subprocess.run(
            ["cc", "-dM", "-E", "-x", "c", header], capture_output=True, text=True, timeout=60
        )
    except OSError as e:
        raise ReportError("reading %s with the C preprocessor: %s" % (header, e))
    if done.returncode != 0:
        raise ReportError("reading %s with the C preprocessor: %s" % (header, done.stderr.strip()))
    values = {}
    for line in done.stdout.splitlines():
        _, name, value = (line.split(None, 2) + ["", ""])[:3]
        if name.startswith("TOVREL_"):
            try:
                values[name] = int(value, 0)
            except ValueError:
                raise ReportError("%s: %s is %r, not a number" % (header, name, value))
    return values


# The settings measured against other values. Each study builds tovrel once
# per value but the kept one (the plain build), and measures them all in the
# same rounds. Values are in the setting's own unit (_NS, _US).
CHOICE_STUDIES = (
    SimpleNamespace(key="rest_after", define="TOVREL_REST_AFTER_US", values=(10000, 30000, 100000)),
    SimpleNamespace(
        key="relay_rest_slack",
        define="TOVREL_RELAY_REST_SLACK_NS",
        values=(2000000, 3000000, 4000000, 5000000),
    ),
    SimpleNamespace(
        key="accept_rest_slack",
        define="TOVREL_ACCEPT_REST_SLACK_NS",
        values=(10000000, 20000000, 50000000),
    ),
    SimpleNamespace(key="busy_slack", define="TOVREL_TIMER_SLACK_NS", values=(1000, 10000, 50000)),
)


def choice_label(define, value):
    return "tovrel %s=%d" % (define, value)


def choice_builds(defaults):
    """(label, {define: value}) of every build a choices run measures; the
    plain build, labelled "tovrel", stands for every kept value."""
    builds = [("tovrel", {})]
    for study in CHOICE_STUDIES:
        if study.define not in defaults:
            raise ReportError("tovrel/tuning.h no longer defines %s" % study.define)
        for value in study.values:
            if value != defaults[study.define]:
                builds.append((choice_label(study.define, value), {study.define: value}))
    return builds


def as_duration(define, value):
    return human_duration_ns(value * 1000 if define.endswith("_US") else value)


def study_names(r, study, defaults):
    """(value, build label) of a study's values that the run measured."""
    names = []
    for value in study.values:
        name = "tovrel" if value == defaults[study.define] else choice_label(study.define, value)
        if name in r.figures:
            names.append((value, name))
    return names


def study_rows(r, study, defaults, columns):
    return [
        [as_duration(study.define, value) + (" (kept)" if value == defaults[study.define] else "")]
        + [column(r, name) for column in columns]
        for value, name in study_names(r, study, defaults)
    ]


def median_and_range(key):
    def cell(r, name):
        values = r.series(name, key)
        return "%.2f (%.2f–%.2f)" % (statistics.median(values), min(values), max(values))

    return cell


def report_choices(choices, defaults):
    r = RelayFigures(choices["relay"])
    s = SimpleNamespace(**choices["settings"])
    studies = {study.key: study for study in CHOICE_STUDIES}
    quiet_median = lambda r, name: "%.2f" % r.quiet(name)[0]
    quiet_p99 = lambda r, name: "%.2f" % r.quiet(name)[1]
    paced_echo = lambda r, name: "%.2f" % (r.median(name, "paced_median_us") / 1000)

    def round_trip_ratio(r, name):
        paired = r.round_trip_ratios(name)
        q1, q3 = quartiles(paired)
        return "%.2f (%.2f–%.2f)" % (statistics.median(paired), q1, q3)

    def throughput_ratio(r, name):
        return "; ".join(
            "%.2f" % statistics.median(r.throughput_ratios(name, key)) for key, _ in DIRECTIONS
        )

    relay_rest = as_duration("TOVREL_RELAY_REST_SLACK_NS", defaults["TOVREL_RELAY_REST_SLACK_NS"])
    rest_after = as_duration("TOVREL_REST_AFTER_US", defaults["TOVREL_REST_AFTER_US"])
    accept_rest = as_duration(
        "TOVREL_ACCEPT_REST_SLACK_NS", defaults["TOVREL_ACCEPT_REST_SLACK_NS"]
    )
    lines = list(choices["machine"]) + [
        choices["steal"],
        "",
        "Each setting below was built into tovrel with other values (`-D%s=...` and the "
        "like) and every build measured in the same %d rounds, by the method above, each "
        "setting varied alone with the others at their kept values."
        % (CHOICE_STUDIES[0].define, s.rounds),
        "",
    ]

    lines += [
        "### How long quiet counts as rest",
        "",
        "The relay thread's steps stay those of the design: the zero-time-out poll and "
        "`usleep(%d)` while relaying, `accept` and `usleep(%d)` while it waits for a "
        "client. What changes at rest is the thread's timer slack, how late the kernel may "
        "end those pauses: fine while something happens, and, once the loop has found "
        "nothing ready for a while, the rest slack, until the first ready socket (or the "
        "client) brings the fine slack back. The main thread sets no timer while nothing "
        "changes and sleeps in poll."
        % (defaults["TOVREL_IDLE_PAUSE_US"], defaults["TOVREL_ACCEPT_PAUSE_US"]),
        "",
    ]
    lines += table(
        (
            "rest after",
            "CPU while a byte goes each way every %g s, %% (median; range)" % s.paced_gap,
            "its median round trip, ms",
        ),
        study_rows(r, studies["rest_after"], defaults, [median_and_range("cpu_paced"), paced_echo]),
    )
    lines += [
        "",
        "Keystrokes and their echoes come a few per second; a relay that rests only "
        "after a long quiet spends much of a core while someone types. After %s the quiet "
        "gaps of typing are rest, and a burst of data (a transfer, a page of output) never "
        "is." % rest_after,
        "",
    ]

    lines += ["### How late a resting relay's pauses may end", ""]
    lines += table(
        (
            "relay's rest slack",
            "connected, idle CPU % (median; range)",
            "first byte after a quiet second, median ms",
            "p99 ms",
        ),
        study_rows(
            r,
            studies["relay_rest_slack"],
            defaults,
            [median_and_range("cpu_idle"), quiet_median, quiet_p99],
        ),
    )
    both = [
        as_duration("TOVREL_RELAY_REST_SLACK_NS", value)
        for value, name in study_names(r, studies["relay_rest_slack"], defaults)
        if r.median(name, "cpu_idle") <= 1.0 and r.quiet(name)[0] <= 2.0
    ]
    lines += [
        "",
        "The CPU of a connected, idle relay and the delay of the first byte after "
        "quiet pull against each other: the resting relay wakes about once per rest slack, "
        "each wake-up costs a virtual machine's timers more CPU than bare metal's, and a "
        "byte that comes in a quiet spell waits for the next wake-up, up to the slack. The "
        "relay keeps %s. %s"
        % (
            relay_rest,
            "In this run %s met both goals, at most 1%% of a core and 2 ms at the median."
            % " and ".join(both)
            if both
            else "In this run no slack met both goals, at most 1% of a core and 2 ms at the median; "
            "within the designed polling only blocking on the sockets would.",
        ),
        "",
    ]

    lines += ["### How late the accept loop's pauses may end at rest", ""]
    lines += table(
        ("accept loop's rest slack", "waiting for a client, CPU % (median; range)"),
        study_rows(r, studies["accept_rest_slack"], defaults, [median_and_range("cpu_waiting")]),
    )
    lines += [
        "",
        "A client that comes while the relay rests is taken at most %s late: its "
        "connection is made at once by the system, and only the relay's own connection to "
        "the remote end and the first bytes wait." % accept_rest,
        "",
    ]

    lines += ["### How late the pauses may end while bytes flow", ""]
    lines += table(
        (
            "relay thread's timer slack",
            "round trip / %s (median; IQR)" % SOCAT,
            "throughput / %s, client to server; server to client (median)" % SOCAT,
        ),
        study_rows(r, studies["busy_slack"], defaults, [round_trip_ratio, throughput_ratio]),
    )
    idle_pause = defaults["TOVREL_IDLE_PAUSE_US"]
    lines += [
        "",
        "The fine slack stays at %s: the system's default of 50 µs stretches each "
        "%d µs pause to about %d µs, and each one-byte exchange meets such pauses twice."
        % (
            as_duration("TOVREL_TIMER_SLACK_NS", defaults["TOVREL_TIMER_SLACK_NS"]),
            idle_pause,
            idle_pause + 50,
        ),
        "",
    ]
    return lines


# Measured once, by builds of code that is no longer there; kept as reasons.
CHOICES_IN_WORDS = [
    "### Choices no longer in the code",
    "",
    "The window's main loop once held repaints back and showed them together every 40 ms; "
    "measured against turns of the loop spaced 1, 2 and 5 ms apart and against GTK's own "
    "repaints only, it gained no throughput or round trip beyond the rounds' spread and showed "
    "the user every change up to 40 ms late, the Clear click's restart included, so it is gone. "
    "What remains of the 40 ms is a repaint timer that only makes sure the counters keep moving "
    "on the screen should GTK's own repaint, the lowest-priority work of the loop, be starved "
    "by a busy relay. A count shown sets it, when none is pending, and it repaints once and "
    "ends: a window whose counts stand still sets none. The figures of that comparison are in "
    "the README as it stood before this file was generated (`git show 3b1083c^:README.md`).",
    "",
    "The send buffer is left to Linux's autotuning when its limit (the last field of "
    "`/proc/sys/net/ipv4/tcp_wmem`) is 32768 or more: setting `SO_SNDBUF` to 32768 fixes the "
    "buffer at 64 KiB for good, which measured well below autotuning's throughput. (socat's "
    "`sndbuf=` option does the same to both of its sockets.)",
    "",
    "The channel figures come from `channel_bench` keeping itself and both peers on one core: "
    "across cores each path's figure swung several times over with where the scheduler put "
    "its peer thread.",
    "",
]


# ----------------------------------------------------------------- documents


def method_lines(s):
    return [
        "## Method",
        "",
        "Each of %d rounds measures every path once, in an order shuffled anew each round: "
        "%s one way and then the other over one connection; %d one-byte exchanges "
        "(`TCP_NODELAY` at both ends); the relay's CPU at rest, the whole process's run time "
        "(every thread's, from the scheduler) over %g s, from %g s after it began to wait for "
        "a client and from %g s after its connection went quiet; %d single bytes, each after "
        "a second of quiet, one way and the other in turn, from the send to their arrival; and "
        "%d one-byte exchanges %g s apart, like keystrokes and their echoes, with the "
        "process's CPU meanwhile."
        % (
            s.rounds,
            human_bytes(s.bytes),
            s.count,
            s.idle_seconds,
            SETTLE_SECONDS,
            SETTLE_SECONDS,
            s.quiet_count,
            s.paced_count,
            s.paced_gap,
        ),
        "",
        "Ratios to `%s` (socat reading 16384 bytes at a time, as tovrel does) are taken within "
        "each round, and so is the ratio of this build to the one before; the tables give their "
        "median and spread, since single runs swing widely on a shared machine. tovrel runs "
        "without the accessibility bridge throughout." % SOCAT,
        "",
        "The Clear figure: a full two-way load (`relay_peer counted`, both ends sending 16 KiB "
        "blocks without pause while reading, and telling on request how many bytes each end "
        "has sent and received); once both counters show %d, where tovrel stops counting, a "
        'real click (XTEST) on "Clear receive stats"; then both counters read back from the X '
        "server's pixels, digit by digit (against the digits typed into the window's own "
        "Remote port entry), until each shows no more than the bytes the relay can have "
        "received in its direction since the click: what the sending end had sent by the "
        "reading, less what the other end had received before the click. Left as it was, a "
        "counter would go on showing %d, so only a count begun after the click shows less. %s"
        % (clear_figure.COUNT_CEILING, clear_figure.COUNT_CEILING, clear_limits()),
        "",
        "The channel: %d list requests and their answers through `libzarnexapi.so.0` and the "
        "`zxpeer` peer, against the same bytes over a bare Unix socket. Start-up: from exec to "
        "the main window mapped under Xvfb, velmora against an empty Qt main window, %d runs "
        "each after one warm-up." % (s.channel_count, s.startup_runs),
        "",
    ]


def before_and_after_lines(facts, goals):
    relay = facts.get("relay")
    if not relay or not relay.before:
        return []
    r, own, before = relay.figures, relay.own, relay.before
    cpu = lambda key: (r.median(own, key), r.median(before.name, key))
    waiting, idle = cpu("cpu_waiting"), cpu("cpu_idle")
    text = (
        "At rest tovrel spends %.2f%% of a core while it waits for a client (%.2f%% before) "
        "and %.2f%% while connected and idle (%.2f%%)" % (waiting + idle)
    )
    if "cpu_paced" in r.figures[own][0]:
        text += (
            ", and %.2f%% while a byte goes each way now and then, as in a shell session "
            "(%.2f%%)" % cpu("cpu_paced")
        )
    text += ". "

    def within(key):
        median, (q1, q3) = before.paired[key]
        return "%.2f" % median, q1 <= 1.0 <= q3

    up, down, trip = within("upstream_s"), within("downstream_s"), within("round_trip")
    text += (
        "Throughput and round trip, divided round by round by the build before's, come "
        "out at %s and %s of its rate and %s of its round trip" % (up[0], down[0], trip[0])
    )
    if up[1] and down[1] and trip[1]:
        text += ", each with 1.0 inside the interquartile range."
    else:
        text += "."
    if r.clicks:
        clicks = r.clicks[own]
        seen = clicks_seen(clicks)
        if len(seen) == len(clicks):
            text += (
                " The Clear click restarts both counters on the screen in %.1f ms (median)."
                % statistics.median(seen)
            )
        else:
            text += " The Clear click's restart was not seen in %d of %d clicks." % (
                len(clicks) - len(seen),
                len(clicks),
            )
    missed = [goal for goal, _, met in goals if met is False]
    unmeasured = [goal for goal, _, met in goals if met is None]
    lines = ["## Before and after, and the goals", "", text, ""]
    if missed:
        lines += ["Goals this run did not meet: " + "; ".join(missed) + ".", ""]
    if unmeasured:
        lines += ["Goals this run did not measure: " + "; ".join(unmeasured) + ".", ""]
    lines += [
        "Throughput and round trip beside socat: for each chunk the relay thread does socat's "
        "receive and send and hands the new total to the main thread, which shows the newest "
        "one at most once a millisecond; each one-byte exchange passes the relay twice and, "
        "when nothing is ready, meets a pause where socat blocks until data comes. At rest, the CPU of a connected, idle relay and the delay of the first byte "
        "after quiet follow from the relay's rest slack; the measured choices below show the "
        "trade.",
        "",
    ]
    return lines


def results_document(raw, choices, defaults):
    lines = [
        "# Benchmarks",
        "",
        "Written by `tools/bench.sh --save` from the figures it measured (kept as JSON beside "
        "this file, `results.json` and `choices.json`); do not edit by hand. "
        "`tools/bench.sh --choices --save` measures the build choices again, "
        "`tools/bench.sh --render` writes this file again from the saved figures. Nothing "
        "here passes or fails on speed: the goals are only marked as met or not.",
        "",
    ]
    lines += method_lines(SimpleNamespace(**raw["settings"]))
    body, goals, facts = report(raw)
    lines += ["## Results", ""] + body
    lines += before_and_after_lines(facts, goals)
    lines += ["## Measured choices", ""]
    if choices:
        lines += report_choices(choices, defaults)
    else:
        lines += ["No build choices measured yet: `tools/bench.sh --choices --save`.", ""]
    lines += CHOICES_IN_WORDS
    return "\n".join(lines).rstrip("\n") + "\n"


def summary_lines(raw):
    """A few lines for the README: tovrel beside socat, the channel beside a
    bare socket, velmora's start-up beside an empty Qt window."""
    _, _, facts = report(raw)
    cpus = raw["machine"][0].split(" logical CPUs")[0].replace("Machine: ", "")
    when = raw.get("date", "")
    lines = [
        "Measured on a shared %s-CPU machine%s, each figure the median over the rounds "
        "(`tools/bench.sh`):" % (cpus, " on " + when if when else ""),
        "",
    ]
    relay = facts.get("relay")
    if relay:
        r, own = relay.figures, relay.own
        lines.append(
            "- tovrel relays at %.2f (client to server) and %.2f (server to client) of "
            "`%s`'s rate, with a round trip %.2f times socat's; at rest it spends "
            "%.2f%% of a core waiting for a client and %.2f%% connected and idle."
            % (
                relay.ratios[(own, "upstream_s")],
                relay.ratios[(own, "downstream_s")],
                SOCAT,
                relay.rtt[own],
                r.median(own, "cpu_waiting"),
                r.median(own, "cpu_idle"),
            )
        )
    channel = facts.get("channel")
    if channel:
        lines.append(
            "- The channel library answers a list request in %.1f µs, %.2f times a bare "
            "Unix socket carrying the same bytes." % (channel.library, channel.ratio)
        )
    startup = facts.get("startup")
    if startup and "velmora" in startup:
        others = [n for n in startup if n != "velmora"]
        text = "- velmora's window is on screen %.0f ms after exec" % startup["velmora"]
        if others:
            text += ", an empty Qt window's %.0f ms" % startup[others[0]]
        lines.append(text + ".")
    lines += [
        "",
        "Method, every table, the goals and the measured choices: "
        "[bench/RESULTS.md](bench/RESULTS.md).",
    ]
    return lines


def replace_summary(readme_text, lines):
    """The README with the text between the summary markers replaced."""
    begin = readme_text.find(SUMMARY_BEGIN)
    end = readme_text.find(SUMMARY_END)
    if begin < 0 or end < begin:
        raise ReportError("the README has no benchmark summary markers")
    head = readme_text[: begin + len(SUMMARY_BEGIN)]
    return head + "\n" + "\n".join(lines) + "\n" + readme_text[end:]


def write_documents(raw, choices, defaults, results_path=None, readme_path=None):
    """Writes the results document and the README's summary; the README is
    read first, so that a README without its markers changes neither."""
    readme = None
    if readme_path:
        with open(readme_path) as f:
            readme = replace_summary(f.read(), summary_lines(raw))
    if results_path:
        with open(results_path, "w") as f:
            f.write(results_document(raw, choices, defaults))
    if readme is not None:
        with open(readme_path, "w") as f:
            f.write(readme)
