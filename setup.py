"""Builds the Python package vantor with the project's own CMake build.

    pip install --no-build-isolation .

configures a private build of the broker and the extension module (no
tests, benchmarks or programs), with the interpreter pip runs, and puts the
package into the wheel. Set VANTOR_CMAKE_ARGS for extra CMake arguments
(e.g. "-DVANTOR_BUILD_HTTP=OFF" to leave out the HTTP service).
"""

import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        out = Path(self.get_ext_fullpath(ext.name)).resolve().parent  # .../vantor
        build = Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        args = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DVANTOR_BUILD_PYTHON=ON",
            "-DVANTOR_BUILD_TESTS=OFF", "-DBUILD_TESTING=OFF",
            "-DVANTOR_BUILD_BENCH=OFF", "-DVANTOR_BUILD_PROGRAMS=OFF",
            "-DVANTOR_INSTALL=OFF", "-DVANTOR_BUILD_JETSTREAM=OFF",
        ]
        args += shlex.split(os.environ.get("VANTOR_CMAKE_ARGS", ""))
        subprocess.run(args, check=True)
        jobs = str(os.cpu_count() or 2)
        subprocess.run(["cmake", "--build", str(build), "--target", "vantor_python", "-j", jobs], check=True)
        built = build / "python" / "vantor"
        out.mkdir(parents=True, exist_ok=True)
        for f in built.iterdir():
            shutil.copy2(f, out / f.name)


setup(
    packages=["vantor"],
    package_dir={"vantor": "python/vantor"},
    package_data={"vantor": ["py.typed", "_vantor.pyi"]},
    ext_modules=[CMakeExtension("vantor._vantor")],
    cmdclass={"build_ext": CMakeBuild},
    # Out of the way of the project's own build/ directory.
    options={"build": {"build_base": "build-python"}, "egg_info": {"egg_base": "build-python"}},
    zip_safe=False,
)
