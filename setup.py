"""Installs the Python module `brindle` with pip, built by the project's CMake:

    pip install --no-build-isolation .

It configures a build in build-pip/ for the interpreter that runs pip, builds only
the module's target and installs the module. Needs what scripts/setup.sh installs
(CMake, a C++17 compiler, OpenCV, GoogleTest, pybind11, the Python headers) and
NumPy; --no-build-isolation lets pip use the setuptools that is already installed
instead of fetching one.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
BUILD = ROOT / "build-pip"


def version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(brindle VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        cmake = BUILD / "cmake"
        subprocess.check_call(["cmake", "-S", str(ROOT), "-B", str(cmake), "-DCMAKE_BUILD_TYPE=Release",
                               f"-DPython_EXECUTABLE={sys.executable}", "-DBRINDLE_BENCHMARKS=OFF"])
        subprocess.check_call(["cmake", "--build", str(cmake), "--target", "brindle_python",
                               "-j", str(os.cpu_count() or 1)])
        built = sorted((cmake / "python").glob("brindle.*"))
        if len(built) != 1:
            raise RuntimeError(f"the build left {len(built)} module files in {cmake / 'python'}")
        destination = pathlib.Path(self.get_ext_fullpath(ext.name))
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], destination)


setup(
    name="brindle",
    version=version(),
    description="Dense correspondence between two colour images under shift, rotation and scale",
    ext_modules=[Extension("brindle", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": str(BUILD)}, "egg_info": {"egg_base": str(BUILD)}},
    python_requires=">=3.8",
    install_requires=["numpy"],
    zip_safe=False,
)
