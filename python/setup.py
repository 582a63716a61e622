"""Builds the extension module quill._quill with the project's CMake (the
library and the module, nothing else) and puts it into the package."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent.parent


class CMakeBuild(build_ext):
    """Configures and builds the quill_python target, then copies the module."""

    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DQUILL_BUILD_TESTS=OFF", "-DQUILL_BUILD_TOOLS=OFF", "-DQUILL_BUILD_PYTHON=ON",
                        f"-DPython_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "quill_python", "-j", str(os.cpu_count() or 1)],
                       check=True)
        built = next((build / "python" / "quill").glob("_quill*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(ext_modules=[Extension("quill._quill", sources=[])], cmdclass={"build_ext": CMakeBuild})
