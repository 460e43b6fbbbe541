"""A headless Chromium driven by Selenium, for the tests of view.html and for the
README's screenshot (scripts/view_screenshot.py).

Debian's chromium, chromium-driver and python3-selenium (scripts/setup.sh installs
them). The browser runs without a sandbox (the tests may run as root), without a GPU,
and with every background connection switched off: the machines have no network.
"""

import contextlib
import pathlib
import shutil
import tempfile

CHROMIUM_NAMES = ("chromium", "chromium-browser", "google-chrome")


def missing():
    """Why no browser can run here (a message naming the packages), or None."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed (scripts/setup.sh installs it)"
    if not any(shutil.which(name) for name in CHROMIUM_NAMES):
        return "no chromium is installed (scripts/setup.sh installs Debian's chromium)"
    if not shutil.which("chromedriver"):
        return "chromedriver is not installed (scripts/setup.sh installs Debian's chromium-driver)"
    return None


@contextlib.contextmanager
def browser(width=1500, height=900):
    """A headless Chromium WebDriver whose console messages driver.get_log("browser") gives."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    binary = next(shutil.which(name) for name in CHROMIUM_NAMES if shutil.which(name))
    with tempfile.TemporaryDirectory(prefix="brindle-chromium-") as profile:
        options = webdriver.ChromeOptions()
        options.binary_location = binary
        for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--disable-dev-shm-usage", "--force-device-scale-factor=1",
                         f"--window-size={width},{height}", f"--user-data-dir={profile}"):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
        try:
            driver.set_window_size(width, height)
            yield driver
        finally:
            driver.quit()


def open_view(driver, path, fragment="", timeout=30):
    """Opens view.html (with an optional address fragment) and waits until it is ready."""
    from selenium.webdriver.support.ui import WebDriverWait

    url = pathlib.Path(path).resolve().as_uri() + (("#" + fragment) if fragment else "")
    driver.get(url)
    WebDriverWait(driver, timeout).until(
        lambda d: d.execute_script("const status = document.getElementById('status');"
                                   "return !!status && (document.body.dataset.ready === 'true' || "
                                   "status.textContent !== '');"))
    status = driver.find_element("id", "status").text
    assert status == "", status


def point_at(driver, x, y, click=False):
    """Moves the pointer to the screen pixel inside source pixel (x, y) of the view."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.actions.action_builder import ActionBuilder

    box = driver.execute_script(
        "const b = document.getElementById('source-marks').getBoundingClientRect();"
        "return [b.left, b.top, b.width, b.height];")
    # The screen pixel nearest to the source pixel's centre: inside it while a source
    # pixel is at least one screen pixel wide.
    from_view = lambda v, start, extent, count: round(start + (v + 0.5) * extent / count)
    width, height = driver.execute_script("return [run.source.width, run.source.height];")
    actions = ActionBuilder(driver)
    actions.pointer_action.move_to_location(from_view(x, box[0], box[2], width), from_view(y, box[1], box[3], height))
    if click:
        actions.pointer_action.click()
    actions.perform()
    wait_for_source(driver, x, y)


def wait_for_source(driver, x, y, timeout=20):
    """Waits until the readout shows source pixel (x, y): it is drawn on the next
    animation frame, which a busy machine may delay."""
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.support.ui import WebDriverWait

    try:
        WebDriverWait(driver, timeout, poll_frequency=0.02).until(
            lambda d: readout(d).get("source") == f"{x}, {y}")
    except TimeoutException:
        pass  # the caller's own check names what the page shows instead


def readout(driver):
    """The readout's shown text, by row: {"source": "12, 34", "target": "...", ...}."""
    return driver.execute_script(
        "const out = {};"
        "for (const cell of document.querySelectorAll('#readout td')) out[cell.id.slice(4)] = cell.textContent;"
        "return out;")


def console_errors(driver):
    """The browser's console messages of level SEVERE since the last call."""
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
