"""The README's Python example runs as written and prints what the README shows."""

import os
import re
import subprocess
import sys

import brindle
from conftest import ROOT, run_program


def section(text, title):
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def test_the_example_prints_what_the_readme_shows(tmp_path):
    python = section((ROOT / "README.md").read_text(), "Python")
    commands = re.search(r"```sh\n(.*?)```", python, re.S).group(1)
    render = re.search(r"^build/bin/make_demo_pair (.*?)\s*(#.*)?$", commands, re.M).group(1).split()
    example = re.search(r"`example.py`:\s*```python\n(.*?)```", python, re.S).group(1)
    shown = re.search(r"```text\n(.*?)```", python, re.S).group(1)

    assert run_program("make_demo_pair", *render, cwd=tmp_path).returncode == 0
    (tmp_path / "example.py").write_text(example)
    # The module the tests import, wherever it was found.
    environment = dict(os.environ, PYTHONPATH=os.path.dirname(brindle.__file__))
    done = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True, text=True,
                          env=environment, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout == shown
