"""The README's Python example is examples/example.py, word for word, and it runs as the
README shows: rendered demo pair, the printed lines, and the summary picture it writes."""

import os
import re
import subprocess
import sys

import cv2

import brindle
from conftest import ROOT, run_program

EXAMPLE = ROOT / "examples" / "example.py"


def section(text, title):
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def test_the_example_prints_what_the_readme_shows(tmp_path):
    python = section((ROOT / "README.md").read_text(), "Python")
    commands = re.search(r"```sh\n(.*?)```", python, re.S).group(1)
    render = re.search(r"^build/bin/make_demo_pair (.*?)\s*(#.*)?$", commands, re.M).group(1).split()
    assert re.search(r"^/usr/bin/python3 examples/example\.py$", commands, re.M)
    shown_code = re.search(r"`examples/example.py`[^\n]*:\s*```python\n(.*?)```", python, re.S).group(1)
    shown_output = re.search(r"```text\n(.*?)```", python, re.S).group(1)
    assert EXAMPLE.read_text() == shown_code

    # Run from a folder that holds the demo pair, as the README runs it from the checkout.
    assert run_program("make_demo_pair", *render, cwd=tmp_path).returncode == 0
    # The module the tests import, wherever it was found.
    environment = dict(os.environ, PYTHONPATH=os.path.dirname(brindle.__file__))
    done = subprocess.run([sys.executable, str(EXAMPLE)], cwd=tmp_path, capture_output=True, text=True,
                          env=environment, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout == shown_output
    summary = cv2.imread(str(tmp_path / "demo-pair" / "summary.png"))
    assert summary is not None and summary.shape[1] > 3 * 100
