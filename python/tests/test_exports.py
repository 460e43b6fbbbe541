"""The command line's result.npz holds the module's arrays by name, bit for bit, and
numpy.load reads it with its defaults; the fields in the pixels of the images as given
(flow_input, dense_flow_input) equal field_input.flo and dense_input.flo; the dense
field's readings agree with the dense field."""

import pathlib
import zipfile

import cv2
import numpy as np
import pytest

import brindle
from conftest import assert_same_floats, assert_scale_and_angle_read, read_image

# Every array of a result; result.npz holds those that are not None, under these names.
ARRAYS = ["field", "raw_field", "dense_field", "flow", "dense_flow", "valid", "dense_valid", "scale", "angle",
          "dense_scale", "dense_angle", "mask", "distances", "flow_input", "dense_flow_input", "certainty",
          "occluded"]

# source size, target file size (None: as rendered), keyword arguments of match(), the
# command line's options
RUNS = [
    ((96, 80), None, {}, ["--accurate"]),
    ((96, 80), None, {"mode": "classic"}, ["--classic"]),
    ((96, 80), None, {"mode": "classic", "max_side": 32}, ["--classic", "--max-side", 32]),  # one level, no mask
    # Normalised by different factors: the files' pixels are not the field's.
    ((160, 120), (200, 150), {"max_side": 120}, ["--accurate", "--max-side", 120]),
]
RUN_IDS = ["accurate", "classic", "single-level", "accurate-other-sizes"]


@pytest.fixture(scope="module", params=RUNS, ids=RUN_IDS)
def exported(request, demo_pair, command_line, tmp_path_factory):
    """(module result, command line output folder) of one run."""
    size, target_size, kwargs, options = request.param
    source, target = demo_pair(*size)
    if target_size is not None:
        resized = tmp_path_factory.mktemp("resized") / "target.png"
        cv2.imwrite(str(resized), cv2.resize(read_image(target), target_size, interpolation=cv2.INTER_AREA))
        target = str(resized)
    out = pathlib.Path(command_line(source, target, "--seed", 3, *options))
    result = brindle.match(read_image(source), read_image(target), seed=3, **kwargs)
    return result, out


def test_the_archive_holds_the_results_arrays(exported):
    result, out = exported
    expected = {name: getattr(result, name) for name in ARRAYS}
    with np.load(out / "result.npz") as archive:  # allow_pickle=False
        assert set(archive.files) == {name for name, array in expected.items() if array is not None}
        for name in archive.files:
            stored, mine = archive[name], expected[name]
            assert stored.dtype == mine.dtype and stored.shape == mine.shape, name
            if stored.dtype == np.float32:
                assert_same_floats(stored, mine, name)
            else:
                assert np.array_equal(stored, mine), name
    # As numpy.savez writes it: stored .npy files of format 1.0.
    with zipfile.ZipFile(out / "result.npz") as archive:
        for entry in archive.infolist():
            assert entry.filename.endswith(".npy") and entry.compress_type == zipfile.ZIP_STORED
            with archive.open(entry) as npy:
                assert np.lib.format.read_magic(npy) == (1, 0)


def test_fields_in_the_files_pixels_equal_the_flo_files(exported):
    result, out = exported
    width, height = result.source_size
    for name, file in (("flow_input", "field_input.flo"), ("dense_flow_input", "dense_input.flo")):
        flow = getattr(result, name)
        if flow is None:
            assert not (out / file).exists() and not result.densify
            continue
        assert flow.dtype == np.float32 and flow.shape == (height, width, 2), name
        written = cv2.readOpticalFlow(str(out / file))
        unknown = np.isnan(flow)
        assert np.array_equal(unknown, written > 1e9), name
        assert np.array_equal(flow[~unknown], written[~unknown]), name
        assert 0.3 < 1 - unknown.mean() <= 1, name


def test_dense_readings_agree_with_the_dense_field(exported):
    result, _ = exported
    if not result.densify:
        assert result.dense_valid is None and result.dense_scale is None and result.dense_angle is None
        return
    valid, field = result.dense_valid, result.dense_field
    assert valid.dtype == bool and np.array_equal(valid, ~np.isnan(field[..., 0]))
    assert valid[:brindle.UNMATCHED_BAND].any()  # the dense field covers the border band
    assert_scale_and_angle_read(field, valid, result.dense_scale, result.dense_angle)
    # The dense field's positions carried to the files' pixels: the normalised target
    # position t is (t + 0.5) / factor - 0.5 in the target file.
    factor = np.array(result.normalised_target_size, np.float64) / result.target_size
    if result.source_size == result.normalised_source_size:
        rows, columns = np.mgrid[0:valid.shape[0], 0:valid.shape[1]]
        position = np.stack([columns, rows], axis=2) + result.dense_flow_input
        expected = (field[..., :2] + 0.5) / factor - 0.5
        np.testing.assert_allclose(position[valid], expected[valid], atol=1e-3)


def test_new_attributes_are_read_only_and_owned(exported):
    result, _ = exported
    for name in ("dense_valid", "dense_scale", "dense_angle", "flow_input", "dense_flow_input"):
        with pytest.raises(AttributeError):
            setattr(result, name, None)
        array = getattr(result, name)
        if array is not None:
            assert array.flags.owndata and array.flags.writeable, name
