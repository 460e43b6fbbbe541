"""view.html without a browser: Result.write_view writes the command line's page byte for
byte, the page is self-contained and within its size, and the numbers it embeds decode to
the result's own (the browser tests in test_view_browser.py check what the page shows)."""

import base64
import json
import pathlib
import re

import cv2
import numpy as np
import pytest

import brindle
from conftest import read_image

ROI_160 = (40, 120, 30, 90)

# size, keyword arguments of match(), the command line's options for the same run
RUNS = [
    ((96, 80), {}, ["--accurate"]),
    ((160, 120), {"mode": "classic", "roi": ROI_160}, ["--classic", "--roi", *ROI_160]),
    ((160, 120), {"roi": ROI_160}, ["--accurate", "--roi", *ROI_160]),
    ((96, 80), {"max_side": 64}, ["--accurate", "--max-side", 64]),  # one level: no mask
]
RUN_IDS = ["96x80-accurate", "160x120-classic-roi", "160x120-accurate-roi", "max_side-64"]


def run_record(page):
    """The JSON record of the run that the page embeds."""
    found = re.search(r'<script type="application/json" id="brindle-run">(.*?)</script>', page, re.S)
    assert found, "the page has no run record"
    return json.loads(found.group(1))


def planes_of(record):
    planes = cv2.imdecode(np.frombuffer(base64.b64decode(record["planes"]), np.uint8), cv2.IMREAD_UNCHANGED)
    assert planes.dtype == np.uint16
    height = record["source"]["height"]
    assert planes.shape == (height * len(record["planeNames"]), record["source"]["width"])
    return [planes[k * height:(k + 1) * height] for k in range(len(record["planeNames"]))]


@pytest.fixture(scope="module", params=RUNS, ids=RUN_IDS)
def paired(request, demo_pair, command_line, tmp_path_factory):
    """(module result, the command line's view.html, the module's, their folder of names)."""
    size, kwargs, options = request.param
    source, target = demo_pair(*size)
    out = pathlib.Path(command_line(source, target, "--seed", 3, *options))
    result = brindle.match(read_image(source), read_image(target), seed=3, **kwargs)
    mine = tmp_path_factory.mktemp("view") / "view.html"
    result.write_view(mine, source_name=source, target_name=target)
    return result, (out / "view.html").read_bytes(), mine.read_bytes()


def test_module_writes_the_command_lines_page(paired):
    result, command_line_page, module_page = paired
    assert module_page == command_line_page


def test_page_is_self_contained(paired):
    page = paired[1].decode("utf-8")
    assert re.search(r"https?://|//cdn|<link\b|<script[^>]*\bsrc=", page) is None
    assert page.count("<script") == page.count("</script>") == 2
    record = run_record(page)
    for image in ("sourceImage", "targetImage"):
        assert re.match(r"data:image/(png|jpeg);base64,", record[image])


def test_embedded_numbers_decode_to_the_result(paired):
    result, page, _ = paired
    record = run_record(page.decode("utf-8"))
    planes = planes_of(record)
    fields = {f["name"]: f for f in record["fields"]}
    expected = {"final": result.field, "raw": result.raw_field, "dense": result.dense_field}
    assert set(fields) == {name for name, field in expected.items() if field is not None}
    for name, field in expected.items():
        if field is None:
            continue
        entry = fields[name]
        x, y, sa = (planes[entry[k]].astype(np.float64) for k in ("x", "y", "sa"))
        valid = ~np.isnan(field[..., 0])  # as the exports mark it
        np.testing.assert_array_equal(x > 0, valid, err_msg=name)
        np.testing.assert_array_equal(sa > 0, valid, err_msg=name)
        # Positions within half a step of the fixed point, indices exact.
        np.testing.assert_allclose((x[valid] - 1) / record["quantumX"], field[..., 0][valid], atol=0.5 / record["quantumX"] + 1e-4)
        np.testing.assert_allclose((y[valid] - 1) / record["quantumY"], field[..., 1][valid], atol=0.5 / record["quantumY"] + 1e-4)
        np.testing.assert_array_equal((sa[valid] - 1) // 360, np.trunc(field[..., 2][valid]))
        np.testing.assert_array_equal((sa[valid] - 1) % 360, np.trunc(field[..., 3][valid]))
    # The final field shares the raw one's planes when nothing was smoothed.
    assert (fields["final"]["x"] == fields["raw"]["x"]) == (result.region is None)
    np.testing.assert_array_equal((planes[record["distance"]] - 1) / 256, result.distances)
    if result.mask is None:
        assert record["mask"] == -1
    else:
        np.testing.assert_array_equal(planes[record["mask"]] - 1, result.mask)
    # A certainty is shown where the result has one.
    certainty = getattr(result, "certainty", None)
    if certainty is None:
        assert record["certainty"] == -1
    else:
        stored = planes[record["certainty"]].astype(np.float64)
        np.testing.assert_array_equal(stored == 0, np.isnan(certainty))
        known = ~np.isnan(certainty)
        np.testing.assert_allclose((stored[known] - 1) / 65534, np.clip(certainty[known], 0, 1), atol=1e-5)
    assert record["scaleTable"] == pytest.approx(brindle.scale_factor(np.arange(100)), rel=1e-7)
    assert (record["sourceFile"]["width"], record["sourceFile"]["height"]) == result.source_size


def test_a_512_by_384_run_with_three_fields_stays_within_3_mb(demo_pair, tmp_path):
    source, target = demo_pair(512, 384)
    result = brindle.match(read_image(source), read_image(target), seed=1, roi=(0, 512, 0, 384))
    path = tmp_path / "view.html"
    result.write_view(str(path))
    record = run_record(path.read_text("utf-8"))
    # final, raw and dense apart; distance, mask and certainty
    assert len(record["fields"]) == 3 and len(record["planeNames"]) == 3 * 3 + 3
    assert path.stat().st_size < 3_000_000


def test_write_view_errors(paired, tmp_path):
    result = paired[0]
    missing = tmp_path / "no such folder" / "view.html"
    with pytest.raises(OSError, match=re.escape(str(missing))):
        result.write_view(missing)
    assert not missing.parent.exists()
    (tmp_path / "folder.html").mkdir()
    with pytest.raises(OSError, match="not a regular file"):
        result.write_view(tmp_path / "folder.html")
    assert list(tmp_path.iterdir()) == [tmp_path / "folder.html"]  # no temporary file left
    with pytest.raises(TypeError):
        result.write_view(3)
