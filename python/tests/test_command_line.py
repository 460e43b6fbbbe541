"""The module's result equals what the command line exports for the same pair, seed,
mode and region: the fields bit for bit, the run's figures as run.json records them,
and every picture as its BMP file holds it."""

import json
import pathlib

import cv2
import numpy as np
import pytest

import brindle
from conftest import assert_same_floats, read_image, run_program

ROI_160 = (40, 120, 30, 90)

# size, keyword arguments of match(), the command line's options for the same run
RUNS = [
    ((96, 80), {}, ["--accurate"]),
    ((96, 80), {"mode": "classic"}, ["--classic"]),
    ((160, 120), {"roi": ROI_160}, ["--accurate", "--roi", *ROI_160]),
    ((160, 120), {"mode": "classic", "roi": ROI_160}, ["--classic", "--roi", *ROI_160]),
    ((96, 80), {"mode": "classic", "steer_gradients": True}, ["--classic", "--steer-gradients"]),
    ((96, 80), {"mode": "classic", "densify": True}, ["--classic", "--densify"]),
    ((96, 80), {"max_side": 64}, ["--accurate", "--max-side", 64]),
]
RUN_IDS = ["96x80-accurate", "96x80-classic", "160x120-accurate-roi", "160x120-classic-roi",
           "classic+steer", "classic+densify", "max_side-64"]


@pytest.fixture(scope="module", params=RUNS, ids=RUN_IDS)
def paired(request, demo_pair, command_line):
    """(module result, command line output folder, keyword arguments) of one run."""
    size, kwargs, options = request.param
    source, target = demo_pair(*size)
    out = command_line(source, target, "--seed", 3, *options)
    result = brindle.match(read_image(source), read_image(target), seed=3, **kwargs)
    return result, pathlib.Path(out), kwargs


def read_tiff(path):
    return read_image(path, cv2.IMREAD_UNCHANGED) if path.exists() else None


def test_fields_equal_the_exported_tiffs(paired):
    result, out, kwargs = paired
    assert_same_floats(result.field, read_tiff(out / "field.tiff"), "field")
    assert_same_floats(result.raw_field, read_tiff(out / "raw.tiff"), "raw_field")
    if result.dense_field is None:
        assert not (out / "dense.tiff").exists()
    else:
        assert_same_floats(result.dense_field, read_tiff(out / "dense.tiff"), "dense_field")
    # The certainty, outside the classic mode.
    if result.certainty is None:
        assert not (out / "certainty.tiff").exists() and not (out / "occluded.png").exists()
        assert not result.steer_gradients and not result.densify
    else:
        assert_same_floats(result.certainty, read_tiff(out / "certainty.tiff"), "certainty")
        assert np.array_equal(result.occluded, read_image(out / "occluded.png", cv2.IMREAD_UNCHANGED) > 0)
    # The comparison covers both kinds of pixels.
    assert 0.3 < result.valid.mean() < 1
    if kwargs.get("roi"):
        # The smoothing changed the field inside the region.
        assert not np.array_equal(result.field, result.raw_field, equal_nan=True)


def test_summary_equals_summary_png(paired):
    result, out, kwargs = paired
    summary = result.summary()
    assert summary.dtype == np.uint8 and summary.ndim == 3 and summary.shape[2] == 3
    assert np.array_equal(summary, read_image(out / "summary.png", cv2.IMREAD_UNCHANGED))


def test_figures_equal_run_json(paired):
    result, out, kwargs = paired
    record = json.loads((out / "run.json").read_text())

    def size(name):
        return (record[name]["width"], record[name]["height"])

    assert result.source_size == size("sourceLoaded")
    assert result.target_size == size("targetLoaded")
    assert result.normalised_source_size == size("sourceNormalised")
    assert result.normalised_target_size == size("targetNormalised")
    width, height = result.normalised_source_size
    assert result.field.shape == (height, width, 4)
    assert result.seed == record["seed"] == 3
    assert result.steer_gradients == bool(record["steerGradients"])
    assert result.densify == bool(record["densify"]) == (result.dense_field is not None)
    region = record["region"]
    assert result.region == (tuple(region[k] for k in ("x0", "x1", "y0", "y1")) if region else None)
    assert result.reliable_pixels == result.control_points == record["reliablePixels"]
    assert result.basis_points == record["basisPoints"]
    assert result.dense_seeds == record["denseSeeds"]
    assert len(result.levels) == record["levels"] + 1 == len(record["levelRecords"])
    for mine, theirs in zip(result.levels, record["levelRecords"]):
        assert mine["level"] == theirs["level"]
        assert mine["edge_threshold"] == theirs["edgeThreshold"]
        assert mine["average_error"] == theirs["averageError"]
    assert result.warnings == record["warnings"]
    if kwargs.get("roi"):
        assert result.reliable_pixels > 0 and result.basis_points > 0
    else:
        assert result.reliable_pixels == result.basis_points == -1


def test_pictures_equal_the_bmp_files(demo_pair, command_line):
    # Two finer levels (the target's smaller side 140 halves to 70, then 35) and a
    # smoothed region: every kind of picture the run draws.
    source, target = demo_pair(160, 140)
    out = pathlib.Path(command_line(source, target, "--seed", 3, "--accurate", "--roi", *ROI_160))
    result = brindle.match(read_image(source), read_image(target), seed=3, roi=ROI_160, pictures=True)
    assert len(result.levels) == 3

    files = {path.stem: path for path in out.glob("*.bmp")}
    assert set(result.pictures) == set(files)
    assert {"NNF0", "NNF2", "NNF2_", "NNF2_dense", "Direction", "Mask_s2t2", "output_dense"} <= set(files)
    for name, path in files.items():
        picture = result.pictures[name]
        assert picture.dtype == np.uint8, name
        written = read_image(path, cv2.IMREAD_UNCHANGED)
        assert picture.shape == written.shape, name
        assert np.array_equal(picture, written), name
    # The field's picture before the smoothing is not the one after it.
    assert not np.array_equal(result.pictures["NNF2"], result.pictures["NNF2_"])


def test_no_pictures_unless_asked(demo_pair):
    source, target = demo_pair(96, 80)
    assert brindle.match(read_image(source), read_image(target), seed=3, mode="classic").pictures == {}


def test_16_bit_and_bgra_files_give_what_the_command_line_gives(tmp_path, demo_pair):
    # A 16-bit source whose low bytes are noise and an 8-bit BGRA target, read as a
    # NumPy user reads them: with everything they hold.
    source, target = (read_image(path) for path in demo_pair(96, 80))
    noise = np.random.default_rng(7).integers(0, 256, source.shape, np.uint16)
    cv2.imwrite(str(tmp_path / "source16.png"), source.astype(np.uint16) * 256 + noise)
    cv2.imwrite(str(tmp_path / "bgra.png"), np.dstack([target, noise[..., 0].astype(np.uint8)]))
    out = tmp_path / "out"
    done = run_program("brindle", tmp_path / "source16.png", tmp_path / "bgra.png", "--seed", 3, "--threads", 0,
                       "--export", "--pictures", "none", "--out", out)
    assert done.returncode == 0, done.stderr
    unchanged = [read_image(tmp_path / name, cv2.IMREAD_UNCHANGED) for name in ("source16.png", "bgra.png")]
    assert unchanged[0].dtype == np.uint16 and unchanged[1].shape[2] == 4
    result = brindle.match(*unchanged, seed=3, threads=0)
    assert_same_floats(result.field, read_tiff(out / "field.tiff"), "field")
    assert_same_floats(result.dense_field, read_tiff(out / "dense.tiff"), "dense_field")
    assert np.array_equal(result.summary(), read_image(out / "summary.png", cv2.IMREAD_UNCHANGED))


# what is wrong, files to write, command-line options, match() keywords
REFUSED = [
    ("too small", {"tiny.png": np.full((5, 5, 3), 128, np.uint8)}, [], {}),
    ("impossible region", {}, ["--roi", 50, 10, 0, 10], {"roi": (50, 10, 0, 10)}),
    ("257 threads", {}, ["--threads", 257], {"threads": 257}),
]


@pytest.mark.parametrize("files, options, kwargs", [case[1:] for case in REFUSED], ids=[c[0] for c in REFUSED])
def test_errors_carry_the_command_lines_message(tmp_path, demo_pair, files, options, kwargs):
    source, target = demo_pair(96, 80)
    for name, image in files.items():  # the source, as a file
        source = tmp_path / name
        cv2.imwrite(str(source), image)
    done = run_program("brindle", source, target, "--seed", 1, "--out", tmp_path / "out", *options)
    assert done.returncode in (1, 2)  # bad input, or a usage error for an option
    printed = done.stderr.splitlines()[0]
    assert printed.startswith("brindle: ")
    with pytest.raises(brindle.Error) as raised:
        brindle.match(read_image(source, cv2.IMREAD_UNCHANGED), read_image(target), seed=1, **kwargs)
    if done.returncode == 2:
        # The command line names the option's value first: bad value "257" for --threads: ...
        assert printed.endswith(": " + str(raised.value))
    else:
        assert printed == "brindle: " + str(raised.value)


def test_version_is_the_command_lines():
    done = run_program("brindle", "--version")
    assert done.stdout.strip() == f"brindle {brindle.__version__}"


def test_keep_scale_equals_the_command_line_and_keeps_the_relative_scale(demo_pair, command_line, tmp_path):
    """A target file 1.25 times larger: with keep_scale both images keep their sizes
    (within max_side), so the matched scale is 1.25 times the common-size run's."""
    source, target = demo_pair(160, 120)
    larger = tmp_path / "larger.png"
    cv2.imwrite(str(larger), cv2.resize(read_image(target), (200, 150), interpolation=cv2.INTER_CUBIC))
    out = pathlib.Path(command_line(source, str(larger), "--seed", 3, "--keep-scale"))
    kept = brindle.match(read_image(source), read_image(larger), seed=3, keep_scale=True)
    assert_same_floats(kept.dense_field, read_tiff(out / "dense.tiff"), "dense_field")
    record = json.loads((out / "run.json").read_text(encoding="utf-8"))
    assert record["keepScale"] == 1
    assert record["sourceFactor"] == record["targetFactor"] == 1.0
    assert kept.normalised_source_size == (160, 120) and kept.normalised_target_size == (200, 150)

    common = brindle.match(read_image(source), read_image(larger), seed=3)
    assert common.normalised_target_size == (160, 120)
    ratio = np.nanmedian(kept.scale) / np.nanmedian(common.scale)
    assert 1.15 < ratio < 1.35
