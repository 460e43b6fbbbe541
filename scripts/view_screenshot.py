#!/usr/bin/env python3
"""Screenshot of a view.html in the headless browser of the view's tests, as the README
shows it: a few pins and the pointer on the source, saved as a small palette PNG.

    /usr/bin/python3 scripts/view_screenshot.py RUN/view.html OUT.png [--fragment F]
        [--point X Y] [--colours N] [--width W] [--height H]

Needs Debian's chromium, chromium-driver and python3-selenium (scripts/setup.sh), and
OpenCV's Python module."""

import argparse
import pathlib
import struct
import sys
import zlib

import cv2
import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python" / "tests"))
import view_browser  # noqa: E402


def palette_png(image, colours):
    """`image` (BGR) reduced to `colours` colours by k-means, as the bytes of an 8-bit
    palette PNG: a fraction of a true-colour PNG's size."""
    pixels = image.reshape(-1, 3).astype(np.float32)
    sample = pixels[np.random.default_rng(1).choice(len(pixels), min(len(pixels), 60000), replace=False)]
    criteria = (cv2.TERM_CRITERIA_EPS + cv2.TERM_CRITERIA_MAX_ITER, 20, 0.5)
    cv2.setRNGSeed(1)
    _, _, centres = cv2.kmeans(sample, colours, None, criteria, 2, cv2.KMEANS_PP_CENTERS)
    # Nearest centre per pixel, in slices to bound the memory.
    index = np.empty(len(pixels), np.uint8)
    for start in range(0, len(pixels), 65536):
        part = pixels[start:start + 65536]
        index[start:start + 65536] = ((part[:, None, :] - centres[None]) ** 2).sum(axis=2).argmin(axis=1)
    height, width = image.shape[:2]
    rows = index.reshape(height, width)
    raw = b"".join(b"\x00" + rows[y].tobytes() for y in range(height))
    palette = np.clip(np.rint(centres[:, ::-1]), 0, 255).astype(np.uint8).tobytes()  # RGB

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 3, 0, 0, 0)) +
            chunk(b"PLTE", palette) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("view")
    parser.add_argument("out")
    parser.add_argument("--fragment", default="field=dense&layer=none&blend=0&pins=120,90;200,150;250,235")
    parser.add_argument("--point", type=int, nargs=2, default=(330, 140), metavar=("X", "Y"))
    parser.add_argument("--colours", type=int, default=48)
    parser.add_argument("--width", type=int, default=1240)
    parser.add_argument("--height", type=int, default=760)
    args = parser.parse_args()
    reason = view_browser.missing()
    if reason:
        sys.exit(f"view_screenshot.py: {reason}")
    with view_browser.browser(args.width, args.height) as driver:
        view_browser.open_view(driver, args.view, args.fragment)
        view_browser.point_at(driver, *args.point)
        shot = cv2.imdecode(np.frombuffer(driver.get_screenshot_as_png(), np.uint8), cv2.IMREAD_COLOR)
        # Down to the lowest drawn element: the page's own height.
        bottom = driver.execute_script(
            "return Math.max(...Array.from(document.querySelectorAll('canvas, #readout, #pins, #hint'),"
            " e => e.getBoundingClientRect().bottom));")
        errors = view_browser.console_errors(driver)
    if errors:
        sys.exit(f"view_screenshot.py: the page logged errors: {errors}")
    shot = shot[:min(shot.shape[0], int(bottom) + 10)]
    pathlib.Path(args.out).write_bytes(palette_png(shot, args.colours))
    print(f"{args.out}: {shot.shape[1]} x {shot.shape[0]}, {pathlib.Path(args.out).stat().st_size} bytes")


if __name__ == "__main__":
    main()
