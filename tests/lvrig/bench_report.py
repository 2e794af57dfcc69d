"""The benchmarks' report: the table bench/run.sh prints from its results.

Every figure is ours against a reference measured in the same run, pair by
pair (lvrig.stats). Beside each figure with a name, the change against a
recorded baseline file (bench/baseline.txt: "NAME PAIRS_FIGURE" lines, made
by bench/run.sh --record-baseline on the reference machine), so a run says
whether the program got slower since the baseline was recorded.

  report(results_dir, sizes, reps, smoke, cut_row, baseline_path, record)
      prints the table; with record, writes this run's figures to
      baseline_path instead of comparing against it

  python3 -m lvrig.bench_report RESULTS BIG SMALL CURRENT REPS SMOKE(yes|no)
                                CUT_ROW(yes|no) BASELINE [--record]

The results folder holds one file per run, NAME-R ("KEY VALUE" lines, as
bench_run prints them), R counting the pairs from 1.
"""

import collections
import glob
import math
import os
import sys

from . import stats


def values(results, name, key):
    """KEY of the runs NAME-1, NAME-2, ... in pair order."""
    out = []
    r = 1
    while os.path.exists(os.path.join(results, f"{name}-{r}")):
        with open(os.path.join(results, f"{name}-{r}")) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0] == key:
                    out.append(float(parts[1]))
                    break
        r += 1
    return out


def mib_text(size):
    return f"{size >> 20} MiB" if size >= 1 << 20 else f"{size >> 10} KiB"


def to_mib(kib_values):
    return [round(v / 1024, 1) for v in kib_values]


Row = collections.namedtuple("Row", "name title unit ours ref op goal")


def pair_figure(row):
    pairs = stats.paired_diffs(row.ours, row.ref) if row.op == "diff" else stats.paired_ratios(row.ours, row.ref)
    return stats.summary(pairs).median


def format_row(row, figure, baseline):
    fmt = "{:.1f}" if row.unit == "MiB" else "{:.3f}"

    def mmm(v):
        s = stats.summary(v)
        return "/".join(fmt.format(x) for x in s[:3])

    shown = "nan" if math.isnan(figure) else (f"{figure:+.1f}" if row.op == "diff" else f"{figure:.3f}")
    goal = f"<= {row.goal}" if row.goal != "" else ""
    recorded = baseline.get(row.name) if row.name else None
    if recorded is None or math.isnan(figure):
        change = ""
    elif row.op == "diff":  # a difference of MiB: its change in MiB
        change = f"{figure - recorded:+.1f} MiB"
    else:
        change = stats.against_baseline(figure, recorded)
    return (f"{row.title:<58} {row.unit:>3} {mmm(row.ours):<20} {mmm(row.ref):<20} {shown:>7} {goal:<8} "
            f"{stats.verdict(figure, row.goal):<6} {change}").rstrip()


def report(results, sizes, reps, smoke, cut_row, baseline_path, record, out=sys.stdout):
    big, small, current = sizes
    v = lambda name, key: values(results, name, key)  # noqa: E731
    frame_bare = v("frame-bare", "first_frame_s")
    # The no-update reference of a pair: its curl of the manifest, its
    # openssl dgst of the installed launcher and the bare window's first
    # frame of the same pair number.
    cur_ref = [round(a + b + c, 4) for a, b, c in
               zip(v("ref-manifest", "wall_s"), v("ref-dgst-current", "wall_s"), frame_bare[:reps])]
    upd_ours = v("update-big", "launcher_s")
    cpu_ours = v("update-big", "cpu_s")
    rss_ours = to_mib(v("update-big", "max_rss_kib"))
    rss_bare = to_mib(v("frame-bare", "max_rss_kib"))
    rss_textured = to_mib(v("textured", "max_rss_kib"))
    main_cpu = v("update-big", "main_thread_cpu_s")
    wrap_measure = v("wrap", "measure_once_s")
    B = mib_text(big)
    goals = [
        Row("update_big", f"update {B} -> launcher started (curl -o + openssl dgst)", "s", upd_ours,
            v("ref-big", "wall_s"), "ratio", 1.10),
        Row("update_big_durable", "  same, against curl -o + sync (fsync) + openssl dgst", "s", upd_ours,
            v("ref-durable", "wall_s"), "ratio", 1.10),
        Row("update_big_cpu", "CPU, all threads, same update (curl + openssl)", "s", cpu_ours, v("ref-big", "cpu_s"),
            "ratio", 1.15),
        Row("first_frame", "start -> first frame (bare GLFW window)", "s", v("frame-ours", "first_frame_s"),
            frame_bare, "ratio", 1.15),
        Row("rss_update_big", f"peak RSS, {B} update (bare GLFW window)", "MiB", rss_ours, rss_bare, "diff", 16),
        Row("rss_own_share", "  own share: same, over a window drawing a textured triangle", "MiB", rss_ours,
            rss_textured, "diff", 16),
        Row("no_update", f"no update ({mib_text(current)}) -> launcher started (curl+dgst+frame)", "s",
            v("current", "launcher_s"), cur_ref, "ratio", 1.20),
        Row("instant_big", f"nothing new ({B}) -> launcher started (curl manifest + run)", "s",
            v("instant-big", "launcher_s"), v("instant-ref-big", "launcher_s"), "ratio", 3),
        Row("instant_mib", "  same, 1 MiB launcher", "s", v("instant-mib", "launcher_s"),
            v("instant-ref-mib", "launcher_s"), "ratio", 3),
    ]
    if not smoke:
        goals.append(Row("first_frame_update_due", "start -> first frame, update due (bare GLFW window)", "s",
                         v("frame-due", "first_frame_s"), v("frame-due-bare", "first_frame_s"), "ratio", 1.15))
    further = [
        Row("", "peak RSS at the first frame (bare GLFW window)", "MiB", to_mib(v("frame-ours", "max_rss_kib")),
            rss_bare, "diff", ""),
        Row("", "driver's share: textured-triangle window vs bare window", "MiB", rss_textured, rss_bare, "diff", ""),
        Row("rss_flat", f"peak RSS, {B} update vs {mib_text(small)} update (flat)", "MiB", rss_ours,
            to_mib(v("update-small", "max_rss_kib")), "diff", ""),
        Row("digest", f"file_sha256_hex vs openssl dgst -sha256, {B}", "s", v("digest-ours", "wall_s"),
            v("digest-openssl", "wall_s"), "ratio", 1.05),
        Row("", "window thread CPU of the update vs all threads' CPU", "s", main_cpu, cpu_ours, "ratio", ""),
        Row("wrap_word", "wrap of a 1 MB word vs the face measuring 1 MB once", "s", v("wrap", "wrap_word_s"),
            wrap_measure, "ratio", ""),
        Row("wrap_mixed", "wrap of 1 MB of mixed text vs measuring it once", "s", v("wrap", "wrap_mixed_s"),
            wrap_measure, "ratio", ""),
        Row("wrap_frame", "frame with a 1 MB message (cached wrap) vs copying it", "s", v("wrap", "frame_cached_s"),
            v("wrap", "frame_copy_s"), "ratio", ""),
    ]
    if cut_row:
        further.append(Row("update_cut", f"update {B} cut 10 times -> started (same, uncut)", "s",
                           v("cut", "wall_s"), v("uncut", "wall_s"), "ratio", 1.10))

    baseline = {} if record else stats.load_baseline(baseline_path)
    header = f"{'figure':<58} {'':>3} {'ours min/med/max':<20} {'ref. min/med/max':<20} {'pairs':>7} {'goal':<8} " \
             f"{'':<6} " + ("vs baseline" if baseline else "(no baseline recorded)")
    say = lambda text="": print(text, file=out)  # noqa: E731
    say()
    say(f"{reps} pairs ({reps * 2} for first frames; for the big update {reps} rounds of three in rotated order), "
        "ours and the reference alternately; min/median/max of")
    say("each; 'pairs' is the median of the per-pair ratios (differences for memory); CPU of all threads")
    say(header)
    figures = {}
    for row in goals:
        figures[row.name] = pair_figure(row)
        say(format_row(row, figures[row.name], baseline))
    maps = 0
    for name in ("big", "mib"):
        try:
            with open(os.path.join(results, f"instant-maps-{name}")) as f:
                maps += int(f.read().strip() or 0)
        except (OSError, ValueError):
            pass
    say(f"  windows mapped during those {reps * 2} starts (MapNotify on the root; goal 0): {maps}")
    say()
    say("further figures")
    for row in further:
        figure = pair_figure(row)
        if row.name:
            figures[row.name] = figure
        say(format_row(row, figure, baseline))
    cache = stats.summary(v("cache", "resident_share"))
    say(f"launcher just written, share of its pages in the page cache (min/median/max): "
        f"{cache.min:g} {cache.median:g} {cache.max:g}")
    say()
    say(f"CPU of the {B} update by thread (median of the runs; the worker has the program's name):")
    by_thread = collections.defaultdict(list)
    for path in glob.glob(os.path.join(results, "update-big-*")):
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[0] == "thread_cpu_s":
                    by_thread[parts[1]].append(float(parts[2]))
    for name in sorted(by_thread):
        say(f"  {name:<24} {stats.summary(by_thread[name]).median:.3f} s")
    say(f"  main (window) thread         {stats.summary(main_cpu).median:g} s")
    say()
    say("no-update reference = curl of the manifest + openssl dgst of the installed launcher + bare first frame")
    say("own share of the memory = peak RSS over a window that draws one textured triangle (the GL driver's share")
    say("  of a program that draws anything: under software GL, its shader compiler)")
    if record:
        with open(baseline_path, "w") as f:
            f.write("# bench/run.sh --record-baseline: each figure's median over the pairs (ratio or MiB difference)\n")
            for name, figure in figures.items():
                if name and not math.isnan(figure):
                    f.write(f"{name} {figure:.4f}\n")
        say(f"baseline recorded: {baseline_path}")
    say(f"raw numbers: {results}")


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    record = "--record" in argv
    argv = [a for a in argv if a != "--record"]
    if len(argv) != 8:
        print(__doc__, file=sys.stderr)
        return 2
    results, big, small, current, reps, smoke, cut_row, baseline = argv
    report(results, (int(big), int(small), int(current)), int(reps), smoke == "yes", cut_row == "yes", baseline,
           record)
    return 0


if __name__ == "__main__":
    sys.exit(main())
