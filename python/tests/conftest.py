"""Shared helpers of the module's tests: demo pairs rendered by make_demo_pair, runs of
the command line on them, exact comparisons of float arrays and of a field's readings.

The module is found on PYTHONPATH (build/python); the program's executables in
BRINDLE_BIN_DIR (build/bin). CTest sets both.
"""

import os
import pathlib
import subprocess

import cv2
import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN_DIR = pathlib.Path(os.environ.get("BRINDLE_BIN_DIR", ROOT / "build" / "bin")).resolve()


def program(name):
    path = BIN_DIR / name
    if not path.is_file():
        pytest.fail(f"{path} is missing: build the program first (cmake --build build)")
    return str(path)


def run_program(name, *args, cwd=None):
    return subprocess.run([program(name), *map(str, args)], cwd=cwd, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=600)


@pytest.fixture(scope="session")
def demo_pair(tmp_path_factory):
    """demo_pair(width, height) -> (source path, target path), rendered once per size."""
    made = {}

    def render(width, height):
        if (width, height) not in made:
            folder = tmp_path_factory.mktemp(f"pair{width}x{height}")
            done = run_program("make_demo_pair", "--out", folder, "--width", width, "--height", height)
            assert done.returncode == 0, done.stderr
            made[width, height] = (str(folder / "source.png"), str(folder / "target.png"))
        return made[width, height]

    return render


@pytest.fixture(scope="session")
def command_line(tmp_path_factory):
    """command_line(source, target, *options) -> output folder of
    `brindle SOURCE TARGET --no-wait --export --out DIR OPTIONS`, run once per argument list."""
    runs = {}

    def run(source, target, *options):
        key = (source, target, *map(str, options))
        if key not in runs:
            out = tmp_path_factory.mktemp("run")
            done = run_program("brindle", source, target, "--no-wait", "--export", "--out", out, *options)
            assert done.returncode == 0, done.stdout + done.stderr
            runs[key] = out
        return runs[key]

    return run


def read_image(path, flags=cv2.IMREAD_COLOR):
    image = cv2.imread(str(path), flags)
    assert image is not None, f"cannot read {path}"
    return image


def assert_same_floats(actual, expected, what=""):
    """Equal bit for bit, channel by channel: the same NaN positions and the same values."""
    assert expected is not None, f"{what}: nothing to compare with"
    assert actual.dtype == np.float32 and expected.dtype == np.float32, what
    assert actual.shape == expected.shape, what
    actual = actual.reshape(actual.shape[0], actual.shape[1], -1)
    expected = expected.reshape(expected.shape[0], expected.shape[1], -1)
    for c in range(actual.shape[2]):
        a, e = actual[..., c], expected[..., c]
        assert np.array_equal(np.isnan(a), np.isnan(e)), f"{what} channel {c}: NaN positions differ"
        differ = np.count_nonzero(a.view(np.uint32) != e.view(np.uint32))
        assert differ == 0, f"{what} channel {c}: {differ} values differ"


def assert_scale_and_angle_read(field, valid, scale, angle):
    """scale and angle are the library's reading of the field's indices where valid, NaN elsewhere."""
    import brindle
    for values, read, channel in ((scale, brindle.scale_factor, 2), (angle, brindle.angle_degrees, 3)):
        assert values.dtype == np.float32 and values.shape == valid.shape
        assert np.array_equal(np.isnan(values), ~valid)
        np.testing.assert_array_equal(values[valid], read(field[..., channel][valid]).astype(np.float32))
