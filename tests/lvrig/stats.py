"""The statistics of the benchmarks and the swarm.

  summary(values) -> Summary(min, median, max, n)   (nan for no values)
  paired_ratios(ours, ref) -> [ours_i / ref_i]      pairs measured together
  paired_diffs(ours, ref) -> [ours_i - ref_i]
  verdict(value, goal) -> "met" | "MISSED" | ""     "" without a goal or a value
  load_baseline(path) -> {name: value}              a recorded baseline file:
                                                    "NAME VALUE" lines, # comments
  against_baseline(value, baseline) -> "+12.5%" | ""

The median is the lower middle value, as the bench always printed it.
A figure is compared pair by pair (the median of the per-pair ratios, not the
ratio of the medians), so a burst of load that hits one pair hits both of its
sides.

  python3 -m lvrig.stats summary < VALUES          "MIN MEDIAN MAX"
  python3 -m lvrig.stats ratio|diff OURS REF       the per-pair values, one a line
  python3 -m lvrig.stats verdict VALUE GOAL
  python3 -m lvrig.stats baseline FILE NAME VALUE  the change against FILE's NAME
"""

import collections
import math
import sys

Summary = collections.namedtuple("Summary", "min median max n")


def summary(values):
    values = sorted(float(v) for v in values)
    if not values:
        return Summary(math.nan, math.nan, math.nan, 0)
    return Summary(values[0], values[(len(values) + 1) // 2 - 1], values[-1], len(values))


def paired_ratios(ours, ref):
    return [o / r for o, r in zip(ours, ref) if r != 0]


def paired_diffs(ours, ref):
    return [o - r for o, r in zip(ours, ref)]


def verdict(value, goal):
    if goal in (None, "") or math.isnan(float(value)):
        return ""
    return "met" if float(value) <= float(goal) else "MISSED"


def load_baseline(path):
    out = {}
    try:
        with open(path) as f:
            for line in f:
                line = line.split("#", 1)[0].split()
                if len(line) == 2:
                    out[line[0]] = float(line[1])
    except FileNotFoundError:
        pass
    return out


def against_baseline(value, baseline):
    if baseline is None or baseline == 0 or math.isnan(float(value)):
        return ""
    return f"{(float(value) / baseline - 1) * 100:+.1f}%"


def _numbers(path):
    with open(path) as f:
        return [float(v) for v in f.read().split()]


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["summary"]:
        s = summary(sys.stdin.read().split())
        print(f"{s.min:g} {s.median:g} {s.max:g}")
    elif argv[:1] in (["ratio"], ["diff"]) and len(argv) == 3:
        pair = paired_ratios if argv[0] == "ratio" else paired_diffs
        for v in pair(_numbers(argv[1]), _numbers(argv[2])):
            print(f"{v:.6g}")
    elif argv[:1] == ["verdict"] and len(argv) in (2, 3):
        print(verdict(argv[1], argv[2] if len(argv) == 3 else ""))
    elif argv[:1] == ["baseline"] and len(argv) == 4:
        print(against_baseline(argv[3], load_baseline(argv[1]).get(argv[2])))
    else:
        print("usage: python3 -m lvrig.stats summary|ratio|diff|verdict|baseline ...", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
