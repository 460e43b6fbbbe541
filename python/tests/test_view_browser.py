"""view.html in a real browser (headless Chromium through Selenium): the readout under
the pointer shows the exported field's target and the known truth of the demo pair,
also in the files' pixels; the field choice, the layers and the blend slider change what
is drawn; pins follow clicks and the address; and the page logs no error.

Skipped, with the reason, when chromium, chromedriver or Selenium is missing
(scripts/setup.sh installs Debian's chromium, chromium-driver and python3-selenium)."""

import colorsys
import pathlib

import cv2
import numpy as np
import pytest

import view_browser
from conftest import read_image

pytestmark = pytest.mark.skipif(view_browser.missing() is not None,
                                reason=f"no browser for the view's tests: {view_browser.missing()}")

ROI = (60, 340, 40, 260)
# Source pixels to probe: inside the part of the 400 x 300 demo source that the target shows.
PROBES = [(120, 90), (200, 150), (290, 205)]


@pytest.fixture(scope="module")
def driver():
    with view_browser.browser() as d:
        yield d
        assert view_browser.console_errors(d) == []


@pytest.fixture(scope="module")
def demo(demo_pair):
    """The 400 x 300 demo pair (rotated by 30 degrees, scaled by 1.25) and its exact truth
    as target positions per source file pixel."""
    source, target = demo_pair(400, 300)
    truth = cv2.readOpticalFlow(str(pathlib.Path(source).parent / "truth.flo"))
    rows, columns = np.mgrid[0:truth.shape[0], 0:truth.shape[1]]
    positions = np.dstack([columns + truth[..., 0], rows + truth[..., 1]])
    return source, target, positions


def read_flo(path):
    flow = cv2.readOpticalFlow(str(path))
    assert flow is not None, path
    flow[np.abs(flow) > 1e9] = np.nan
    return flow


def pair(text):
    return [float(v) for v in text.split(",")]


def point_and_read(driver, x, y):
    view_browser.point_at(driver, x, y)
    shown = view_browser.readout(driver)
    assert pair(shown["source"]) == [x, y]
    return shown


def canvas_pixel(driver, x, y):
    return driver.execute_script(
        "return Array.from(document.getElementById('source-view').getContext('2d')"
        ".getImageData(arguments[0], arguments[1], 1, 1).data.slice(0, 3));", x, y)


def has_certainty(driver):
    return driver.execute_script("return run.certainty >= 0;")


def select(driver, element_id, value):
    from selenium.webdriver.support.ui import Select
    Select(driver.find_element("id", element_id)).select_by_value(value)


def test_readout_shows_the_exported_field_and_the_truth(driver, demo, command_line):
    source, target, truth = demo
    out = pathlib.Path(command_line(source, target, "--seed", 1))
    view_browser.open_view(driver, out / "view.html")
    dense = read_flo(out / "dense.flo")
    for x, y in PROBES:
        shown = point_and_read(driver, x, y)
        target_shown = pair(shown["target"])
        assert target_shown == pytest.approx([x + dense[y, x, 0], y + dense[y, x, 1]], abs=0.01)
        assert target_shown == pytest.approx(truth[y, x], abs=1.5)
        assert pair(shown["target-file"]) == pytest.approx(target_shown, abs=0.001)  # same sizes
        assert float(shown["scale"]) == pytest.approx(1.25, abs=0.06)
        assert float(shown["angle"].rstrip("°")) == pytest.approx(30, abs=3)
        assert shown["valid"] == "valid"
        assert 0 <= float(shown["mask"].split()[0]) <= 255
        if has_certainty(driver):
            assert 0 <= float(shown["certainty"]) <= 1
        else:
            assert shown["certainty"] == ""
    # Near the corner the rotated source leaves the target.
    shown = point_and_read(driver, 2, 2)
    assert shown["target"] == "—" and shown["valid"].startswith("not valid")
    # The arrow keys move the marked pixel.
    from selenium.webdriver.common.keys import Keys
    driver.find_element("id", "source-marks").send_keys(Keys.ARROW_RIGHT, Keys.SHIFT + Keys.ARROW_DOWN)
    view_browser.wait_for_source(driver, 3, 12)
    assert pair(view_browser.readout(driver)["source"]) == [3, 12]


def test_readout_in_the_files_pixels_of_a_normalised_run(driver, demo, command_line):
    # Normalised to 300 x 225: the field's pixels are no longer the files'.
    source, target, truth = demo
    out = pathlib.Path(command_line(source, target, "--seed", 1, "--max-side", 300))
    view_browser.open_view(driver, out / "view.html")
    dense = read_flo(out / "dense.flo")
    factor = 400 / 300
    for x, y in [(90, 70), (150, 112), (215, 155)]:
        shown = point_and_read(driver, x, y)
        assert pair(shown["target"]) == pytest.approx([x + dense[y, x, 0], y + dense[y, x, 1]], abs=0.01)
        # The truth is a similarity: bilinear sampling between file pixels gives it exactly.
        fx, fy = pair(shown["source-file"])
        assert [fx, fy] == pytest.approx([(x + 0.5) * factor - 0.5, (y + 0.5) * factor - 0.5], abs=0.001)
        x0, y0 = int(fx), int(fy)
        wx, wy = fx - x0, fy - y0
        expected = ((1 - wy) * ((1 - wx) * truth[y0, x0] + wx * truth[y0, x0 + 1]) +
                    wy * ((1 - wx) * truth[y0 + 1, x0] + wx * truth[y0 + 1, x0 + 1]))
        assert pair(shown["target-file"]) == pytest.approx(expected, abs=2.0)


def test_field_choice_layers_and_blend(driver, demo, command_line):
    source, target, _ = demo
    out = pathlib.Path(command_line(source, target, "--seed", 1, "--roi", *ROI))
    view_browser.open_view(driver, out / "view.html", "layer=angle&opacity=1")
    options = [o.get_attribute("value") for o in driver.find_elements("css selector", "#field option")]
    assert options == ["final", "raw", "dense"]
    layers = ["none", "flow", "angle", "scale", "validity"] + (["certainty"] if has_certainty(driver) else []) + \
        ["mask", "distance"]
    assert [o.get_attribute("value") for o in driver.find_elements("css selector", "#layer option")] == layers

    # Each field's readout is its own exported file's.
    x, y = 150, 110
    files = {"final": "field.flo", "raw": "raw.flo", "dense": "dense.flo"}
    shown = {}
    for name, file in files.items():
        select(driver, "field", name)
        flow = read_flo(out / file)
        shown[name] = pair(point_and_read(driver, x, y)["target"])
        assert shown[name] == pytest.approx([x + flow[y, x, 0], y + flow[y, x, 1]], abs=0.01), name
        assert f"field={name}" in driver.current_url
    assert shown["final"] != shown["raw"]  # smoothed inside the region

    # Layers at full opacity: the angle on the hue wheel (30 degrees: orange), a valid
    # pixel green; every layer draws something else than the source.
    angle = float(view_browser.readout(driver)["angle"].rstrip("°"))
    expected = [round(255 * c) for c in colorsys.hsv_to_rgb(angle / 360, 1, 1)]
    assert canvas_pixel(driver, x, y) == pytest.approx(expected, abs=1)
    select(driver, "layer", "validity")
    assert canvas_pixel(driver, x, y) == [40, 180, 60]
    assert canvas_pixel(driver, 1, 1) == [200, 50, 40]
    select(driver, "layer", "none")
    plain = canvas_pixel(driver, x, y)
    assert plain == list(read_image(source)[y, x][::-1])
    for layer in layers[1:]:
        select(driver, "layer", layer)
        assert canvas_pixel(driver, x, y) != plain, layer
        assert driver.find_element("id", "legend-text").text != "", layer
    select(driver, "layer", "none")

    # The blend slider: fully to the target warped onto the source by a right field, the
    # source's centre is seen again (shifted by less than a pixel), nothing like the target there.
    from selenium.webdriver.common.action_chains import ActionChains
    select(driver, "field", "final")
    slider = driver.find_element("id", "blend")
    ActionChains(driver).click_and_hold(slider).move_by_offset(slider.size["width"], 0).release().perform()
    assert "blend=1&" in driver.current_url + "&"
    region = lambda image: image[100:200, 130:270].astype(np.float64)
    blended = np.array(driver.execute_script(
        "return Array.from(document.getElementById('source-view').getContext('2d')"
        ".getImageData(0, 0, 400, 300).data);"), dtype=np.uint8).reshape(300, 400, 4)[..., 2::-1]
    source_image, target_image = read_image(source), read_image(target)
    assert np.abs(region(blended) - region(source_image)).mean() < 0.5 * np.abs(region(target_image) - region(source_image)).mean()
    assert not np.array_equal(blended, source_image)


def test_pins_follow_clicks_and_the_address(driver, demo, command_line):
    source, target, _ = demo
    out = pathlib.Path(command_line(source, target, "--seed", 1))
    view_browser.open_view(driver, out / "view.html")
    for x, y in PROBES:
        view_browser.point_at(driver, x, y, click=True)
    rows = lambda: [[c.text for c in row.find_elements("css selector", "td")][:3]
                    for row in driver.find_elements("css selector", "#pins tbody tr")]
    pinned = rows()
    assert [r[1] for r in pinned] == [f"{x}, {y}" for x, y in PROBES]
    assert "pins=120,90;200,150;290,205" in driver.current_url

    # A link with the fragment reopens the same pins, with the same numbers.
    url = driver.current_url
    driver.get("about:blank")
    view_browser.open_view(driver, out / "view.html", url.split("#")[1])
    assert rows() == pinned
    # A click on a pin removes it.
    view_browser.point_at(driver, *PROBES[1], click=True)
    assert [r[1] for r in rows()] == [f"{x}, {y}" for x, y in (PROBES[0], PROBES[2])]
    assert "pins=120,90;290,205" in driver.current_url
    assert view_browser.console_errors(driver) == []
