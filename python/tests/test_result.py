"""What a result holds: the field's derived arrays agree with the field, the units are
those of the demo pair's known motion, and the arrays belong to the caller."""

import gc

import numpy as np
import pytest

import brindle
from conftest import assert_scale_and_angle_read, read_image

ARRAYS = ["field", "raw_field", "dense_field", "flow", "dense_flow", "valid", "scale", "angle", "mask",
          "distances", "certainty", "occluded", "certainty_evidence"]


@pytest.fixture(scope="module")
def result(demo_pair):
    # The demo target is the source rotated by 30 degrees counter-clockwise and scaled
    # by 1.25 around the centre.
    source, target = demo_pair(96, 80)
    return brindle.match(read_image(source), read_image(target), seed=3, roi=(10, 80, 10, 70))


def grid(shape):
    rows, columns = np.mgrid[0:shape[0], 0:shape[1]].astype(np.float32)
    return columns, rows


def test_validity_marks_every_channel(result):
    assert result.valid.dtype == bool and result.valid.shape == result.field.shape[:2]
    for field, valid in ((result.field, result.valid), (result.dense_field, ~np.isnan(result.dense_field[..., 0]))):
        assert np.array_equal(np.isnan(field), np.repeat(~valid[..., None], 4, axis=2))
    # The band along the source's edges is never valid in the final field.
    band = brindle.UNMATCHED_BAND
    assert not result.valid[:band].any() and not result.valid[:, -band:].any()


@pytest.mark.parametrize("field_name, flow_name", [("field", "flow"), ("dense_field", "dense_flow")])
def test_flow_is_the_displacement_of_its_field(result, field_name, flow_name):
    field, flow = getattr(result, field_name), getattr(result, flow_name)
    columns, rows = grid(field.shape)
    assert flow.dtype == np.float32 and flow.shape == field.shape[:2] + (2,)
    np.testing.assert_array_equal(flow[..., 0], field[..., 0] - columns)
    np.testing.assert_array_equal(flow[..., 1], field[..., 1] - rows)


def test_scale_and_angle_read_the_field_and_show_the_known_motion(result):
    assert_scale_and_angle_read(result.field, result.valid, result.scale, result.angle)
    assert np.nanmedian(result.scale) == pytest.approx(1.25, abs=0.08)
    assert np.nanmedian(result.angle) == pytest.approx(30, abs=4)
    # Positions: the median displacement of the centre pixel's neighbourhood is the
    # rotation and scaling about the image centre.
    assert np.nanmedian(result.flow[35:45, 43:53, 0]) == pytest.approx(0, abs=1.5)


def test_index_readings():
    assert brindle.scale_factor(0) == pytest.approx(0.33, rel=1e-6)
    assert brindle.scale_factor(99.9) == brindle.scale_factor(99)  # indices are taken truncated
    assert brindle.scale_factor(99) < 3
    assert brindle.angle_degrees(359.7) == 359
    indices = np.array([[0, 50.5], [np.nan, 10]])
    np.testing.assert_array_equal(brindle.angle_degrees(indices), [[0, 50], [np.nan, 10]])
    assert np.isnan(brindle.scale_factor(np.inf))


def test_arrays_belong_to_the_caller(result, demo_pair):
    source, target = demo_pair(96, 80)
    kept = brindle.match(read_image(source), read_image(target), seed=3, mode="classic", pictures=True)
    arrays = {name: getattr(kept, name) for name in ARRAYS if getattr(kept, name) is not None}
    arrays.update(("picture " + name, picture) for name, picture in kept.pictures.items())
    copies = {name: array.copy() for name, array in arrays.items()}
    del kept
    gc.collect()
    for name, array in arrays.items():
        assert array.flags.owndata and array.flags.writeable, name
        np.testing.assert_array_equal(array, copies[name], err_msg=name)
    named = list(arrays.items())
    for i, (name, array) in enumerate(named):
        for other, second in named[i + 1:]:
            assert not np.shares_memory(array, second), (name, other)


@pytest.mark.parametrize("name", ARRAYS + ["seed", "levels", "stages", "region", "pictures"])
def test_attributes_are_read_only(result, name):
    with pytest.raises(AttributeError):
        setattr(result, name, None)


def test_figures_of_the_run(result):
    assert result.source_size == result.target_size == (96, 80)
    assert result.region == (10, 80, 10, 70)
    assert result.mode == "accurate" and result.steer_gradients and result.densify
    assert [level["level"] for level in result.levels] == [0, 1]
    assert set(result.levels[0]) == {"level", "edge_threshold", "average_error", "seconds"}
    assert result.mask.dtype == np.uint8 and result.mask.shape == (80, 96)
    assert result.reliable_pixels == np.count_nonzero(result.mask[10:70, 10:80] > 230)
    assert result.distances.dtype == np.float32 and (result.distances[:3] == 0).all()
    assert result.total_seconds > 0
    stages = [stage["stage"] for stage in result.stages]
    assert stages[:2] == ["matching level 0", "matching level 1"] and "densification" in stages
    assert all(stage["seconds"] >= 0 for stage in result.stages)


def test_certainty_is_a_probability_high_where_the_dense_field_holds(result):
    certainty, occluded = result.certainty, result.occluded
    assert certainty.dtype == np.float32 and certainty.shape == result.field.shape[:2]
    assert occluded.dtype == bool and occluded.shape == certainty.shape
    assert result.certainty_evidence.dtype == np.float32 and result.certainty_evidence.shape[:2] == certainty.shape
    assert 0 <= certainty.min() and certainty.max() <= 1
    # Matches outside the target are certainly wrong and count as hidden.
    outside = ~np.isfinite(result.dense_field[..., 0])
    assert outside.any() and (certainty[outside] == 0).all() and occluded[outside].all()
    # The demo pair is matched well: most of what lies inside the target is certain.
    assert np.mean(certainty[~outside] >= 0.5) > 0.7


def test_repr_shows_sizes_seed_and_mode(result, demo_pair):
    text = repr(result)
    assert "source 96x80 -> target 96x80" in text and "seed 3" in text and "mode accurate" in text
    source, target = demo_pair(96, 80)
    other = brindle.match(read_image(source), read_image(target), seed=9, mode="classic", densify=True,
                          max_side=48)
    assert "normalised 48x40 -> 48x40" in repr(other)
    assert "mode classic (steered gradients off, densified on)" in repr(other)


def test_without_a_finer_level_there_is_no_mask(demo_pair):
    source, target = demo_pair(96, 80)
    small = brindle.match(read_image(source), read_image(target), seed=3, mode="classic", max_side=32)
    assert len(small.levels) == 1
    assert small.mask is None and small.dense_field is None and small.dense_flow is None
    assert small.certainty is None and small.occluded is None  # the classic mode has none
    assert small.field.shape == (27, 32, 4)
