"""What match() accepts: images as cv2.imread gives them (in any memory layout), and
the options; and what it refuses, with the right exception and a useful message."""

import numpy as np
import pytest

import brindle
from conftest import assert_same_floats, read_image

GOOD = np.zeros((80, 96, 3), np.uint8)


@pytest.fixture(scope="module")
def pair(demo_pair):
    return tuple(read_image(path) for path in demo_pair(96, 80))


# what is wrong, the arguments of match() that differ from a good call, the exception,
# words of its message
BAD = [
    # Sample types and channel counts: the library's rule, so the command line's message.
    ("float image", dict(source=GOOD.astype(np.float32)), ValueError,
     "the source image must have 8- or 16-bit unsigned samples, not 32-bit float"),
    ("int16 image", dict(target=np.zeros((80, 96), np.int16)), ValueError, "target image must have 8- or 16-bit"),
    ("2 channels", dict(source=np.zeros((80, 96, 2), np.uint8)), ValueError, "not 2 channels"),
    ("5 channels", dict(source=np.zeros((80, 96, 5), np.uint16)), ValueError, "not 5 channels"),
    ("bool image", dict(source=np.zeros((80, 96), bool)), TypeError, "uint8 or uint16"),
    ("int64 image", dict(source=np.zeros((80, 96), np.int64)), TypeError, "not int64"),
    ("not an array", dict(source=GOOD.tolist()), TypeError, "NumPy array"),
    ("1-D", dict(source=np.zeros(80, np.uint8)), ValueError, "1-dimensional"),
    ("4-D", dict(target=np.zeros((1, 80, 96, 3), np.uint8)), ValueError, "4-dimensional"),
    ("empty", dict(source=np.zeros((0, 0, 3), np.uint8)), ValueError, "source image is empty"),
    ("no channels", dict(target=np.zeros((80, 96, 0), np.uint8)), ValueError, "target image is empty"),
    ("5 x 5", dict(source=np.zeros((5, 5, 3), np.uint8), target=np.zeros((5, 5, 3), np.uint8)),
     ValueError, "images too small"),
    ("roi x0 > x1", dict(roi=(50, 10, 0, 10)), ValueError, "impossible region of interest 50 10 0 10"),
    ("roi y0 > y1", dict(roi=(0, 10, 50, 10)), ValueError, "impossible region"),
    ("roi of 3", dict(roi=(0, 10, 5)), ValueError, "four values"),
    ("roi of floats", dict(roi=(0, 10.5, 0, 10)), TypeError, "roi x1 must be an int"),
    ("roi a string", dict(roi="0 10 0 10"), TypeError, "roi must be None or a sequence"),
    ("roi beyond int", dict(roi=(0, 2**31, 0, 10)), ValueError, "roi x1"),
    ("seed -1", dict(seed=-1), ValueError, "seed must be 0..4294967295, not -1"),
    ("seed 2**32", dict(seed=2**32), ValueError, "seed must be 0..4294967295, not 4294967296"),
    ("seed 2**70", dict(seed=2**70), ValueError, "seed must be 0..4294967295"),
    ("seed float", dict(seed=3.0), TypeError, "seed must be an int"),
    ("seed str", dict(seed="3"), TypeError, "seed must be an int"),
    ("seed bool", dict(seed=True), TypeError, "seed must be an int"),
    ("mode fast", dict(mode="fast"), ValueError, 'unknown mode "fast"'),
    ("mode not a str", dict(mode=1), TypeError, "mode must be a str"),
    ("densify not a bool", dict(densify="yes"), TypeError, "densify must be None or a bool"),
    ("pictures None", dict(pictures=None), TypeError, "pictures must be a bool"),
    ("max_side 8", dict(max_side=8), ValueError, "the longest side must be 16..8192 pixels, not 8"),
    ("max_side 9000", dict(max_side=9000), ValueError, "16..8192"),
    ("max_side float", dict(max_side=64.0), TypeError, "max_side must be an int"),
    ("threads -1", dict(threads=-1), ValueError, "the thread count must be 0..256 (0: all cores), not -1"),
    ("threads 257", dict(threads=257), ValueError, "the thread count must be 0..256 (0: all cores), not 257"),
    ("keep_scale None", dict(keep_scale=None), TypeError, "keep_scale must be a bool"),
]


@pytest.mark.parametrize("arguments, error, words", [case[1:] for case in BAD], ids=[case[0] for case in BAD])
def test_bad_input_is_refused(arguments, error, words):
    call = dict(source=GOOD, target=GOOD, seed=1) | arguments
    with pytest.raises(error) as raised:
        brindle.match(call.pop("source"), call.pop("target"), **call)
    assert words in str(raised.value)
    if error is ValueError:
        assert isinstance(raised.value, brindle.Error)


def test_arguments_after_the_images_are_keywords_only():
    with pytest.raises(TypeError):
        brindle.match(GOOD, GOOD, 1)


# An image and another layout of the same pixels.
LAYOUTS = [
    ("columns reversed", lambda image: image[:, ::-1]),
    ("every other pixel", lambda image: np.repeat(np.repeat(image, 2, axis=0), 2, axis=1)[::2, ::2]),
    ("Fortran order", np.asfortranarray),
    ("channels reversed", lambda image: np.ascontiguousarray(image[..., ::-1])[..., ::-1]),
]


@pytest.mark.parametrize("layout", [case[1] for case in LAYOUTS], ids=[case[0] for case in LAYOUTS])
def test_any_memory_layout_gives_the_contiguous_result(pair, layout):
    source, target = pair
    laid_out = layout(source)
    assert not laid_out.flags.c_contiguous
    expected = brindle.match(np.ascontiguousarray(laid_out), target, seed=2, mode="classic")
    result = brindle.match(laid_out, target, seed=2, mode="classic")
    assert_same_floats(result.field, expected.field, "field")


@pytest.mark.parametrize("shape", ["H x W", "H x W x 1"])
def test_grey_is_matched_as_three_equal_channels(pair, shape):
    grey = [image[..., 1] if shape == "H x W" else image[..., 1:2] for image in pair]
    three = [np.repeat(image.reshape(image.shape[0], image.shape[1], 1), 3, axis=2) for image in grey]
    result = brindle.match(*grey, seed=4, mode="classic")
    expected = brindle.match(*three, seed=4, mode="classic")
    assert_same_floats(result.field, expected.field, "field")


@pytest.mark.parametrize("form", ["BGRA", "16-bit", "16-bit BGRA", "16-bit grey", "big-endian 16-bit"])
def test_alpha_is_dropped_and_16_bit_samples_keep_their_high_byte(pair, form):
    # The low bytes and the alpha are noise that must not change the run.
    source, target = pair
    noise = np.random.default_rng(3).integers(0, 256, source.shape[:2], np.uint8)
    image = source[..., 1] if form == "16-bit grey" else source
    expected_source = np.repeat(image[..., None], 3, axis=2) if image.ndim == 2 else image
    if "16-bit" in form:
        low = noise if image.ndim == 2 else noise[..., None]
        image = image.astype(np.uint16) * 256 + low
    if "BGRA" in form:
        image = np.dstack([image, (noise * 257 if image.dtype == np.uint16 else noise).astype(image.dtype)])
    if form == "big-endian 16-bit":
        image = image.astype(">u2")
    result = brindle.match(image, target, seed=5, mode="classic")
    expected = brindle.match(expected_source, target, seed=5, mode="classic")
    assert_same_floats(result.field, expected.field, "field")


def test_the_images_are_copied_before_the_run(pair):
    source, target = (image.copy() for image in pair)
    first = brindle.match(source, target, seed=6, mode="classic")
    source[:] = 0  # the arrays belong to the caller again
    second = brindle.match(pair[0], pair[1], seed=6, mode="classic")
    assert_same_floats(first.field, second.field, "field")


@pytest.mark.parametrize("seed", [0, 4294967295, np.uint32(4294967295), np.int64(7)])
def test_seed_limits_and_numpy_integers(pair, seed):
    result = brindle.match(*pair, seed=seed, mode="classic")
    assert result.seed == int(seed)
    assert isinstance(result.seed, int)


def test_without_a_seed_the_clock_gives_one(pair):
    import time
    before = int(time.time())
    result = brindle.match(*pair, mode="classic")
    assert before <= result.seed <= int(time.time())


def test_a_region_reaching_outside_is_clipped_with_a_warning(pair):
    result = brindle.match(*pair, seed=1, roi=(-5, 500, 10, 70))
    assert result.region == (0, 96, 10, 70)
    assert any("clipped to x 0..96, y 10..70" in warning for warning in result.warnings)
    assert result.reliable_pixels > 0
