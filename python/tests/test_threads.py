"""Matches in several Python threads: the interpreter lock is released during the run,
and runs side by side give exactly what they give one after the other; the dense field
is the same whatever the run's threads, OpenCV's own thread setting and the pictures."""

import pathlib
import sys
import threading

import cv2

import brindle
from conftest import assert_same_floats, read_image


def test_the_lock_is_released_during_the_run(demo_pair):
    source, target = (read_image(path) for path in demo_pair(96, 80))
    started, finished = threading.Event(), threading.Event()
    outcome = {}

    def run():
        started.set()
        outcome["result"] = brindle.match(source, target, seed=1, mode="classic")
        finished.set()

    # With a switch interval far longer than the run, the thread that holds the lock
    # keeps it until it lets it go itself: this thread gets to run before the match
    # has returned only if the run releases the lock (the module builds the result
    # without anything that would let it go).
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        worker = threading.Thread(target=run)
        worker.start()
        started.wait()
        ran_during_the_match = not finished.is_set()
        finished.wait()
    finally:
        sys.setswitchinterval(interval)
    worker.join()
    assert ran_during_the_match
    assert outcome["result"].seed == 1


def test_side_by_side_runs_equal_runs_one_after_the_other(demo_pair):
    jobs = [
        (demo_pair(96, 80), dict(seed=3)),
        (demo_pair(160, 120), dict(seed=11, mode="classic", roi=(40, 120, 30, 90))),
        (demo_pair(96, 80), dict(seed=12345, mode="classic", densify=True)),
    ]
    images = [(read_image(s), read_image(t)) for (s, t), _ in jobs]
    alone = [brindle.match(s, t, **kwargs) for (s, t), (_, kwargs) in zip(images, jobs)]

    together = [None] * len(jobs)

    def run(i):
        (s, t), (_, kwargs) = images[i], jobs[i]
        together[i] = brindle.match(s, t, **kwargs)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    for i, (first, second) in enumerate(zip(alone, together)):
        assert second is not None, f"run {i} failed"
        for name in ("field", "raw_field", "dense_field", "flow", "dense_flow", "scale", "angle", "distances"):
            a, b = getattr(first, name), getattr(second, name)
            if a is None:
                assert b is None
            else:
                assert_same_floats(b, a, f"run {i} {name}")
        assert (first.mask == second.mask).all()
        assert (first.reliable_pixels, first.basis_points, first.dense_seeds) == \
            (second.reliable_pixels, second.basis_points, second.dense_seeds)
    # Different pairs and seeds: the runs had different work to do.
    assert alone[0].field.shape != alone[1].field.shape


def test_dense_field_of_few_seeds_whatever_the_threads(demo_pair, command_line):
    # A single level of 62 x 46 whose densification has fewer seeds than the
    # interpolator's 64 neighbours. The process may have changed OpenCV's own thread
    # count (the module leaves it as it finds it): none of it changes the dense field,
    # which is the command line's.
    source, target = demo_pair(160, 120)
    images = read_image(source), read_image(target)
    out = pathlib.Path(command_line(source, target, "--seed", 1, "--max-side", 62, "--threads", 1))
    expected = read_image(out / "dense.tiff", cv2.IMREAD_UNCHANGED)
    opencv_threads = cv2.getNumThreads()
    try:
        for opencv, threads, pictures in [(1, 1, False), (3, 2, True), (opencv_threads, 2, False)]:
            cv2.setNumThreads(opencv)
            result = brindle.match(*images, seed=1, max_side=62, threads=threads, pictures=pictures)
            assert 3 <= result.dense_seeds < 64
            assert_same_floats(result.dense_field, expected, f"OpenCV {opencv}, threads {threads}")
    finally:
        cv2.setNumThreads(opencv_threads)
