"""Builds the extension module quill._quill with the project's CMake (the
library and the module, nothing else) and puts it into the package. The
version is the one project(VERSION) in CMakeLists.txt gives the library."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version():
    """The version of project(Quill VERSION ...) in CMakeLists.txt."""
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*Quill\s+VERSION\s+([0-9.]+)", text)
    if not match:
        raise RuntimeError("CMakeLists.txt has no project(Quill VERSION ...)")
    return match.group(1)


def pybind11_arguments():
    """Where pybind11's CMake package is, when the pybind11 Python package says
    so (an isolated build's); Debian's pybind11-dev is found by CMake itself."""
    try:
        import pybind11
    except ImportError:
        return []
    return [f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"]


class CMakeBuild(build_ext):
    """Configures and builds the quill_python target, then copies the module."""

    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DQUILL_BUILD_TESTS=OFF", "-DQUILL_BUILD_TOOLS=OFF", "-DQUILL_BUILD_PYTHON=ON",
                        f"-DPython_EXECUTABLE={sys.executable}", *pybind11_arguments()], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "quill_python", "-j", str(os.cpu_count() or 1)],
                       check=True)
        built = next((build / "python" / "quill").glob("_quill*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(version=project_version(), ext_modules=[Extension("quill._quill", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
