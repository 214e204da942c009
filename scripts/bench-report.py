#!/usr/bin/env python3
"""Writes bench/REPORT.md and its plots from the figures of one benchmark run.

    bench-report.py WORK BENCH_DIR

WORK holds what scripts/run-benchmarks collected: figures.json and
latency.dat of the operation harness, machine.md, and one <name>.txt per
benchmark binary. Plots need gnuplot (scripts/install-deps --bench); without
it the report says so and has none.
"""
import json
import os
import re
import shutil
import subprocess
import sys


def verdict(ok):
    return "met" if ok else "**not met**"


def target_rows(f):
    rows = []
    cpu, floor = f.get("cpu_ms_per_op"), f.get("floor_cpu_ms_per_op")
    if cpu is not None:
        rows.append(("Agent CPU per operation", f"{cpu:.3f} ms", "≤ 0.4 ms", verdict(cpu <= 0.4)))
    if cpu is not None and floor:
        ratio = cpu / floor
        rows.append(("CPU per operation against the floor",
                     f"{ratio:.2f}x (floor {floor:.3f} ms)", "≤ 1.3x", verdict(ratio <= 1.3)))
    if "throughput_per_s" in f:
        t = f["throughput_per_s"]
        rows.append(("Operations/s, 1 worker, burst", f"{t:.1f}", "≥ 300", verdict(t >= 300)))
    runs = {(w["latency_ms"], w["workers"]): w["per_second"] for w in f.get("workers", [])}
    if (5, 1) in runs and (5, 8) in runs and runs[(5, 1)] > 0:
        ratio = runs[(5, 8)] / runs[(5, 1)]
        rows.append(("8 workers against 1 at 5 ms API latency",
                     f"{ratio:.1f}x ({runs[(5, 8)]:.1f} against {runs[(5, 1)]:.1f}/s)",
                     "≥ 5x", verdict(ratio >= 5)))
    if "paced_cpu_ms_per_op" in f and "paced" in f:
        paced = f["paced_cpu_ms_per_op"]
        rate = f"{f['paced']['rate']:.0f}/s"
        if floor:
            rows.append((f"Agent CPU per operation, paced at {rate}, against the floor",
                         f"{paced / floor:.2f}x ({paced:.3f} ms)", "≤ 1.5x",
                         verdict(paced / floor <= 1.5)))
        else:
            rows.append((f"Agent CPU per operation, paced at {rate}", f"{paced:.3f} ms", "-", "-"))
    for key, label in (("wakeups_per_op", "burst"), ("paced_wakeups_per_op", "paced")):
        if key in f:
            rows.append((f"Agent wake-ups per operation, {label} (voluntary context switches)",
                         f"{f[key]:.1f}", "≤ 5", verdict(f[key] <= 5)))
    if cpu and "warning_cpu_ms_per_op" in f:
        quiet = f["warning_cpu_ms_per_op"]
        rows.append(("Logging's share of agent CPU (burst at info against warning)",
                     f"{100 * (cpu - quiet) / cpu:.0f}% ({quiet:.3f} ms at warning)", "-", "-"))
    if "procedure_cpu_ms_per_run" in f:
        rows.append(("Procedure CPU per run (not counted above)",
                     f"{f['procedure_cpu_ms_per_run']:.3f} ms", "-", "-"))
    if "syscalls_total_per_op" in f:
        rows.append(("System calls per operation (agent threads)",
                     f"{f['syscalls_total_per_op']:.1f}", "≤ 70",
                     verdict(f['syscalls_total_per_op'] <= 70)))
    if "paced" in f:
        p = f["paced"]
        rows.append((f"Created-to-done, paced at {p['rate']:.0f}/s",
                     f"p50 {p['p50_ms']:.1f} ms, p99 {p['p99_ms']:.1f} ms", "-", "-"))
    if "peak_rss_mib" in f:
        rows.append(("Agent peak RSS", f"{f['peak_rss_mib']:.1f} MiB", "-", "-"))
    return rows


def proto_rows(work):
    """The binary encoding against libprotobuf, from proto_bench's closing lines."""
    path = os.path.join(work, "proto_bench.txt")
    if not os.path.exists(path):
        return []
    rows = []
    pattern = re.compile(r"^(Encode|Decode): ours ([0-9.]+) MB/s, libprotobuf DynamicMessage "
                         r"([0-9.]+) MB/s, ratio ([0-9.]+)x")
    for line in open(path):
        m = pattern.match(line)
        if m:
            way, ours, lib, ratio = m.group(1), m.group(2), m.group(3), float(m.group(4))
            rows.append((f"{way} of a large Definition against libprotobuf",
                         f"{ratio:.2f}x ({ours} against {lib} MB/s)", "≥ 3x", verdict(ratio >= 3)))
    return rows


def probe_rows(work):
    """The liveness probe under slow clients, from probe_bench's lines."""
    path = os.path.join(work, "probe_bench.txt")
    if not os.path.exists(path):
        return []
    text = open(path).read()
    idle = re.search(r"^Probe, idle \(floor\): p50 ([0-9.]+) ms, max ([0-9.]+) ms", text, re.M)
    load = re.search(r"^Probe with (\d+) slow clients: p50 ([0-9.]+) ms, max ([0-9.]+) ms, "
                     r"unanswered (\d+)", text, re.M)
    if not idle or not load:
        return []
    worst, unanswered = float(load.group(3)), int(load.group(4))
    return [(f"Liveness probe with {load.group(1)} slow clients",
             f"p50 {load.group(2)} ms, max {worst:.1f} ms, {unanswered} unanswered "
             f"(idle: p50 {idle.group(1)} ms, max {idle.group(2)} ms)",
             "every probe within 1 s", verdict(unanswered == 0 and worst < 1000))]


def plot(work, out_dir):
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        return "No plots: gnuplot is not installed (scripts/install-deps --bench)."
    latency = os.path.join(work, "latency.dat")
    script = f"""
set terminal pngcairo size 800,450 noenhanced
set output '{out_dir}/latency.png'
set title 'Created-to-done latency, paced run'
set xlabel 'ms'
set ylabel 'operations'
set style fill solid 0.6
width = 1.0
bin(x) = width * floor(x / width) + width / 2
plot '{latency}' using (bin($1)):(1.0) smooth frequency with boxes notitle
"""
    workers = os.path.join(work, "workers.dat")
    f = json.load(open(os.path.join(work, "figures.json")))
    if f.get("workers"):
        with open(workers, "w") as out:
            for w in f["workers"]:
                out.write(f"\"{w['workers']} w, {w['latency_ms']} ms\" {w['per_second']}\n")
        script += f"""
set output '{out_dir}/workers.png'
set title 'Operations/s by workers and API latency'
set xlabel ''
set ylabel 'operations/s'
set boxwidth 0.6
set yrange [0:*]
plot '{workers}' using 0:2:xtic(1) with boxes notitle
"""
    subprocess.run([gnuplot], input=script, text=True, check=True)
    return None


def main():
    work, bench_dir = sys.argv[1], sys.argv[2]
    out_dir = os.path.join(bench_dir, "report")
    os.makedirs(out_dir, exist_ok=True)
    figures = json.load(open(os.path.join(work, "figures.json")))
    lines = ["# Benchmark report", "",
             "Written by `make bench` (scripts/run-benchmarks); every figure below comes "
             "from one run on the machine described here. These machines are shared and "
             "noisy: compare a figure with its floor from the same run, not across runs.", "",
             "## Machine", "", open(os.path.join(work, "machine.md")).read().rstrip(), "",
             "## Figures and targets", "",
             "| Figure | Measured | Target | |", "|---|---|---|---|"]
    for row in target_rows(figures) + proto_rows(work) + probe_rows(work):
        lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    calls = figures.get("syscalls_per_op", {})
    if calls:
        lines += ["## System calls per operation by kind", "",
                  "strace attached to the agent's threads (procedures not counted).", "",
                  "| Call | Per operation |", "|---|---|"]
        for name, per_op in sorted(calls.items(), key=lambda kv: -kv[1]):
            if per_op >= 0.05:
                lines.append(f"| {name} | {per_op:.2f} |")
        lines.append("")
    missing = plot(work, out_dir)
    lines += ["## Plots", ""]
    if missing:
        lines += [missing, ""]
    else:
        lines += ["![created-to-done latency](report/latency.png)", "",
                  "![operations/s by workers](report/workers.png)", ""]
    lines += ["## Harness output", ""]
    names = ["operation"] + sorted(n[:-4] for n in os.listdir(work)
                                   if n.endswith(".txt") and n != "operation.txt")
    for name in names:
        # Google Benchmark colours its table even into a pipe.
        text = re.sub(r"\x1b\[[0-9;]*m", "", open(os.path.join(work, name + ".txt")).read())
        text = text.rstrip()
        lines += [f"### {name}", "", "```", text, "```", ""]
    with open(os.path.join(bench_dir, "REPORT.md"), "w") as out:
        out.write("\n".join(lines))


if __name__ == "__main__":
    main()
