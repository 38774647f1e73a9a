"""Summaries of scripts/bench's results: medians over the interleaved rounds,
the spread (lowest to highest), and each ratio as the median of the ratios
of the same round (pairs measured side by side), with its spread.

    bench_summary.py load RESULTS "1 8 32 128"
    bench_summary.py recipients RESULTS
    bench_summary.py bulk PLAN-RESULTS RUN-RESULTS RATE-RESULTS
"""
import collections
import statistics
import sys


def read(path):
    """{config: {round: {name: value}}} from lines of name=value pairs."""
    runs = collections.defaultdict(dict)
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            head, _, rest = line.partition(" config=")
            config, _, values = rest.partition(" rate=")
            fields = dict(pair.split("=", 1) for pair in ("rate=" + values).split())
            runs[config][int(head.split("=")[1])] = {k: float(v) for k, v in fields.items()}
    return runs


def median_spread(values):
    return statistics.median(values), min(values), max(values)


def figure(runs, config, name):
    values = [r[name] for r in runs.get(config, {}).values()]
    return median_spread(values) if values else None


def ratio(runs, top, bottom, name="rate"):
    a, b = runs.get(top, {}), runs.get(bottom, {})
    values = [a[r][name] / b[r][name] for r in a if r in b and b[r][name] > 0]
    return median_spread(values) if values else None


def show(triple, fmt="{:.0f}"):
    if triple is None:
        return "-"
    m, lo, hi = triple
    return (fmt + " (" + fmt + "–" + fmt + ")").format(m, lo, hi)


def load(path, clients):
    runs = read(path)
    labels = [label for label in ("before", "after") if any(c.startswith(label) for c in runs)]
    print("\nexchanges/s, medians (lowest–highest); ratios are medians of same-round ratios")
    for c in clients.split():
        ceiling = f"ceiling c={c}"
        print(f"\n{c} clients: ceiling (nginx) {show(figure(runs, ceiling, 'rate'))}/s,"
              f" generator CPU {show(figure(runs, ceiling, 'cpu'), '{:.2f}')} cores")
        for label in labels:
            none = f"{label} normal c={c} d=0"
            print(f"  {label:6}  {show(figure(runs, none, 'rate'))}/s"
                  f"  p50 {show(figure(runs, none, 'p50'), '{:.2f}')} ms"
                  f"  p99 {show(figure(runs, none, 'p99'), '{:.2f}')} ms"
                  f"  generator CPU {show(figure(runs, none, 'cpu'), '{:.2f}')}")
            print(f"          of the ceiling: {show(ratio(runs, none, ceiling), '{:.3f}')}")
            for d in (1, 100):
                with_d = f"{label} normal c={c} d={d}"
                print(f"          {d:3} dashboards: {show(figure(runs, with_d, 'rate'))}/s,"
                      f" of none: {show(ratio(runs, with_d, none), '{:.3f}')},"
                      f" state reads {show(figure(runs, with_d, 'reads'))}")
            full = f"{label} full c={c} d=0"
            if full in runs:
                print(f"          --sync full: {show(figure(runs, full, 'rate'))}/s,"
                      f" of normal: {show(ratio(runs, full, none), '{:.3f}')}")


def recipients(path):
    runs = read(path)
    print("\nmedians (lowest–highest) of the rounds")
    heading = False
    for label in ("before", "after", "before-refused", "after-refused"):
        if label not in runs:
            continue
        if label.endswith("-refused") and not heading:
            print("  with a refused number among them (a partly refused submit):")
            heading = True
        client = figure(runs, label, "cpu_s")
        server = figure(runs, label, "sim_cpu_s")
        ratio = median_spread([r["cpu_s"] / r["sim_cpu_s"] for r in runs[label].values()
                               if r["sim_cpu_s"] > 0])
        # The ticks' reading of the simulator (10 ms steps), beside the
        # scheduler's run time that the ratio uses.
        ticks = figure(runs, label, "sim_ticks_s") if all(
            "sim_ticks_s" in r for r in runs[label].values()) else None
        ticked = f" (ticks {show(ticks, '{:.3f}')})" if ticks else ""
        print(f"  {label.removesuffix('-refused'):6}  client CPU {show(client, '{:.3f}')} s,"
              f" simulator CPU {show(server, '{:.3f}')} s{ticked},"
              f" client / simulator {show(ratio, '{:.2f}')} (target < 1)")


def bulk(plan_path, run_path, rate_path):
    plan, run, rate = read(plan_path), read(run_path), read(rate_path)
    print("\nmedians (lowest–highest) of the rounds")
    print(f"  morvix bulk plan, 100,000 rows: wall {show(figure(plan, 'plan', 'wall_s'), '{:.3f}')} s,"
          f" CPU {show(figure(plan, 'plan', 'cpu_s'), '{:.3f}')} s,"
          f" peak {show(figure(plan, 'plan', 'maxrss_kib'), '{:.0f}')} KiB (target: under 2 s)")
    print(f"  morvix bulk run --concurrency 8: {show(figure(run, 'morvix', 'rate'))} exchanges/s,"
          f" CPU {show(figure(run, 'morvix', 'cpu_s'), '{:.3f}')} s")
    print(f"  bare libcurl, 8 threads:         {show(figure(run, 'baseline', 'rate'))} exchanges/s,"
          f" CPU {show(figure(run, 'baseline', 'cpu_s'), '{:.3f}')} s")
    print(f"  morvix / libcurl, same round:    {show(ratio(run, 'morvix', 'baseline'), '{:.3f}')}"
          " (target: at least 0.9)")
    if "library" in run:
        print(f"  the library alone, no journal:   {show(figure(run, 'library', 'rate'))} exchanges/s,"
              f" of libcurl {show(ratio(run, 'library', 'baseline'), '{:.3f}')},"
              f" CPU {show(figure(run, 'library', 'cpu_s'), '{:.3f}')} s,"
              f" of libcurl {show(ratio(run, 'library', 'baseline', 'cpu_s'), '{:.3f}')}")
    if "before" in run:
        print(f"  before:                          {show(figure(run, 'before', 'rate'))} exchanges/s,"
              f" of libcurl {show(ratio(run, 'before', 'baseline'), '{:.3f}')}")
    for config in sorted(rate):
        print(f"  --rate 20, {config.split('-')[1].replace('c', '--concurrency ')}:"
              f" the simulator saw {show(figure(rate, config, 'rate'), '{:.2f}')} submits/s"
              f" (one part each) from the first to the last,"
              f" the run took {show(figure(rate, config, 'wall_s'), '{:.2f}')} s")


if __name__ == "__main__":
    {"load": load, "recipients": recipients, "bulk": bulk}[sys.argv[1]](*sys.argv[2:])
