#!/usr/bin/env python3
"""Warm timings of brindle's accurate and classic modes against OpenCV's DeepFlow, in one process.

What a researcher matching a data set sees: every program has been called once before
(first-call costs paid), then the three runs alternate (accurate, classic, DeepFlow, ...)
RUNS times, and the median wall time of each is taken, once with one thread and once
with two. brindle runs through its Python module with no pictures (brindle.match with
threads=T); DeepFlow is cv2.optflow.createOptFlow_DeepFlow on the same images in grey.
cv2.setNumThreads(T) holds for both: the module and cv2 share one OpenCV library.

Both get the same 512 x 384 images: basketball1/2.png of opencv-doc's photos as brindle
normalises them (its finest level's srcImg/trgImg pictures), so that neither resizes;
without the photos (bash scripts/setup.sh --photos), a photo-free 512 x 384 demo pair
of make_demo_pair.

Prints one table (median wall seconds, spread, ratios to DeepFlow on one thread and on as
many threads; median CPU seconds of the process and their ratio; minor page faults per
call, the fresh memory a warm call still asks for) and the accurate mode's per-stage
medians (Result.stages). The machine should
be otherwise idle; on a shared one, compare only the ratios of one run of this script.

Usage: bench/warm_vs_deepflow.py [--runs N] [--threads 1 2] [--seed S]
Expects a Release build in build/ (the Python module in build/python, make_demo_pair in
build/bin) and Debian's python3-opencv (its cv2 has the contrib module optflow).
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "build", "python"))

import cv2  # noqa: E402
import numpy as np  # noqa: E402

try:
    import brindle  # noqa: E402
except ImportError as error:
    sys.exit(f"warm_vs_deepflow.py: build the Python module first (build/python): {error}")


def photo_pair():
    """basketball1/2.png of opencv-doc's photos as read, and the pair's name; None without them."""
    found = subprocess.run(["bash", os.path.join(ROOT, "bench", "photos.sh")], capture_output=True, text=True)
    folder = found.stdout.strip()
    if found.returncode != 0 or not os.path.isfile(os.path.join(folder, "basketball1.png")):
        return None
    source = cv2.imread(os.path.join(folder, "basketball1.png"))
    target = cv2.imread(os.path.join(folder, "basketball2.png"))
    return source, target, "basketball1/2 of opencv-doc's photos, normalised to 512 x 384"


def demo_pair(work):
    program = os.path.join(ROOT, "build", "bin", "make_demo_pair")
    subprocess.run([program, "--out", work, "--width", "512", "--height", "384", "--angle", "10", "--scale", "1.05"],
                   check=True, stdout=subprocess.DEVNULL)
    source = cv2.imread(os.path.join(work, "source.png"))
    target = cv2.imread(os.path.join(work, "target.png"))
    return source, target, "512 x 384 demo pair (no photos installed)"


def normalised(source, target):
    """The pair as brindle normalises it: its finest level's source and target pictures."""
    run = brindle.match(source, target, seed=1, mode="classic", pictures=True, threads=1)

    def finest(prefix):
        names = [name for name in run.pictures if name.startswith(prefix) and name[len(prefix):].isdigit()]
        return run.pictures[max(names, key=lambda name: int(name[len(prefix):]))]

    return finest("srcImg"), finest("trgImg")


def timed(call):
    """Wall seconds, the process's CPU seconds and minor page faults of one call, and its result."""
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    cpu = time.process_time()
    start = time.perf_counter()
    result = call()
    wall = time.perf_counter() - start
    return (wall, time.process_time() - cpu, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="timed runs of each program per thread count (default 5)")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2], help="thread counts (default 1 2)")
    parser.add_argument("--seed", type=int, default=1, help="brindle's seed (default 1)")
    options = parser.parse_args()
    if options.runs < 1 or any(t < 1 for t in options.threads):
        parser.error("--runs and --threads must be at least 1")
    if not hasattr(cv2, "optflow"):
        sys.exit("warm_vs_deepflow.py: this cv2 has no optflow (Debian's python3-opencv has it)")

    with tempfile.TemporaryDirectory() as work:
        pair = photo_pair() or demo_pair(work)
    source, target = normalised(pair[0], pair[1])
    grey_source = cv2.cvtColor(source, cv2.COLOR_BGR2GRAY)
    grey_target = cv2.cvtColor(target, cv2.COLOR_BGR2GRAY)
    deepflow = cv2.optflow.createOptFlow_DeepFlow()

    programs = {
        "accurate": lambda t: brindle.match(source, target, seed=options.seed, mode="accurate", threads=t),
        "classic": lambda t: brindle.match(source, target, seed=options.seed, mode="classic", threads=t),
        "DeepFlow": lambda t: deepflow.calc(grey_source, grey_target, None),
    }
    seconds = {}  # (program, threads) -> list of wall seconds
    cpu = {}      # (program, threads) -> list of CPU seconds (all threads of the process)
    faults = {}   # (program, threads) -> list of minor page faults
    stages = {}   # threads -> stage -> list of seconds (accurate)
    fields = {}   # program -> the first dense or raw field, to check that threads change nothing
    for threads in options.threads:
        cv2.setNumThreads(threads)
        for name, program in programs.items():
            program(threads)  # first-call costs are not timed
        for run in range(options.runs):
            for name, program in programs.items():
                (elapsed, used, faulted), result = timed(lambda: program(threads))
                seconds.setdefault((name, threads), []).append(elapsed)
                cpu.setdefault((name, threads), []).append(used)
                faults.setdefault((name, threads), []).append(faulted)
                if name == "DeepFlow":
                    continue
                field = result.dense_field if result.densify else result.raw_field
                first = fields.setdefault(name, field)
                if not np.array_equal(first, field, equal_nan=True):
                    sys.exit(f"warm_vs_deepflow.py: {name} with {threads} threads made another field")
                if name == "accurate":
                    for stage in result.stages:
                        stages.setdefault(threads, {}).setdefault(stage["stage"], []).append(stage["seconds"])
            print(f"threads {threads}, run {run + 1}: " +
                  ", ".join(f"{name} {seconds[(name, threads)][-1]:.3f} s" for name in programs), file=sys.stderr)

    median = {key: statistics.median(values) for key, values in seconds.items()}
    reference = median[("DeepFlow", min(options.threads))]
    print(f"pair: {pair[2]}; seed {options.seed}; warm, alternating, median of {options.runs} runs each")
    print()
    print(f"| run | threads | seconds (median) | min - max | ratio to DeepFlow, {min(options.threads)} thread "
          "| ratio to DeepFlow, same threads | CPU seconds | CPU ratio to DeepFlow | page faults |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for threads in options.threads:
        for name in programs:
            key = (name, threads)
            values = seconds[key]
            m = median[key]
            used = statistics.median(cpu[key])
            print(f"| {name} | {threads} | {m:.3f} | {min(values):.3f} - {max(values):.3f} | {m / reference:.2f} "
                  f"| {m / median[('DeepFlow', threads)]:.2f} | {used:.3f} "
                  f"| {used / statistics.median(cpu[('DeepFlow', threads)]):.2f} "
                  f"| {statistics.median(faults[key]):.0f} |")
    print()
    print("CPU seconds: the process's CPU time during the call, over all its threads; on a shared machine the")
    print("one-thread CPU ratio is the steadier figure, the wall ratios are what a user waits.")
    print()
    print("| accurate, stage (median s) | " + " | ".join(f"{t} thread{'s' if t > 1 else ''}" for t in options.threads)
          + " |")
    print("|---|" + "---:|" * len(options.threads))
    for stage in stages[options.threads[0]]:
        cells = [f"{statistics.median(stages[t][stage]):.3f}" if stage in stages[t] else "-" for t in options.threads]
        print(f"| {stage} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
