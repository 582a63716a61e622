"""The package as users meet it: its version, the default number of threads,
the type stubs under mypy --strict, and the source distribution made from the
repository root."""
import os
import re
import shutil
import subprocess
import sys
import tarfile
import textwrap
from pathlib import Path

import numpy as np
import pytest

import quill

ROOT = Path(__file__).resolve().parents[2]


def run_python(code, **kwargs):
    """Runs code in a fresh interpreter that imports the same quill; returns stdout."""
    env = dict(os.environ, PYTHONPATH=str(Path(quill.__file__).parents[1]))
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                            timeout=120, **kwargs)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_version_is_the_projects():
    declared = re.search(r"project\(\s*Quill\s+VERSION\s+([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
    assert quill.__version__ == declared
    assert "__version__" in quill.__all__


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one processor: every batch runs on the calling thread")
def test_threads_default_uses_every_core_above_one_chunk():
    # In a fresh process, so that no batch has started oneTBB's workers yet:
    # one chunk (16384 points), and any size with threads=1, run on the
    # calling thread; more than one chunk by default starts the workers.
    counts = run_python("""
        import os
        import numpy as np
        import quill
        threads = lambda: len(os.listdir("/proc/self/task"))
        f = quill.Formula("sin(x)*y")
        before = threads()
        f(np.zeros(16384), 2.0)
        chunk = threads()
        f(np.zeros(100000), 2.0, threads=1)
        one = threads()
        f(np.zeros(100000), 2.0)
        print(before, chunk, one, threads())
    """).split()
    before, chunk, one, default = map(int, counts)
    assert chunk == before and one == before
    assert default > before


def test_threads_default_gives_the_results_of_one():
    x = np.linspace(-3, 3, 100000)
    f = quill.Formula("sin(x)^2 + exp(y)*x")
    np.testing.assert_array_equal(f(x, 0.25), f(x, 0.25, threads=1))


# Rows of user code and the type mypy must give it; "error" rows must fail.
TYPING_ROWS = [
    ("f(0.5)", "float"),
    ("f()", "float"),
    ("f(1, 2.0, np.float32(3))", "float"),
    ("f(grid)", "npt.NDArray[np.float64]"),
    ("f(0.5, grid)", "npt.NDArray[np.float64]"),
    ("f(z=[1.0, 2.0])", "npt.NDArray[np.float64]"),
    ("f(grid, out=np.empty(5))", "npt.NDArray[np.float64]"),
    ("f(grid, threads=0)", "npt.NDArray[np.float64]"),
    ("quill.__version__", "str"),
]


def test_stubs_under_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    lines = ["from typing import assert_type", "import numpy as np", "import numpy.typing as npt", "import quill",
             'f = quill.Formula("x*y")', "grid = np.linspace(0.0, 1.0, 5)"]
    lines += [f"assert_type({expression}, {expected})" for expression, expected in TYPING_ROWS]
    lines.append("wrong: float = f(grid)  # an array is no float")
    (tmp_path / "user.py").write_text("\n".join(lines) + "\n")
    package_root = Path(quill.__file__).parents[1]
    env = dict(os.environ)
    if package_root.name not in ("site-packages", "dist-packages"):  # mypy finds installed packages itself
        env["MYPYPATH"] = str(package_root)
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                             "--no-error-summary", "user.py"], cwd=tmp_path, env=env, capture_output=True, text=True,
                            timeout=300)
    errors = result.stdout.splitlines()
    wrong = len(lines)
    assert [e for e in errors if not e.startswith(f"user.py:{wrong}:")] == []
    assert any(e.startswith(f"user.py:{wrong}: error: Incompatible types") for e in errors), errors


@pytest.mark.skipif(shutil.which("cmake") is None or not (ROOT / ".git").exists(),
                    reason="needs cmake and the repository")
def test_sdist_from_the_root_holds_what_the_build_needs(tmp_path):
    # Every tracked file of the library's folders and the CMake files go in;
    # the unpacked sdist configures the module's build on its own.
    subprocess.run([sys.executable, str(ROOT / "setup.py"), "-q", "egg_info", "--egg-base", str(tmp_path),
                    "sdist", "--dist-dir", str(tmp_path)], cwd=ROOT, check=True, capture_output=True)
    (archive,) = tmp_path.glob("*.tar.gz")
    with tarfile.open(archive) as tar:
        tar.extractall(tmp_path / "unpacked")
    (source,) = (tmp_path / "unpacked").iterdir()
    folders = ["cmake", "rtl", "symbols", "frontend", "backend", "evaluator", "packages"]
    tracked = subprocess.run(["git", "ls-files", *folders, "CMakeLists.txt", "python/CMakeLists.txt",
                              "python/Module.cpp", "python/quill"], cwd=ROOT, check=True, capture_output=True,
                             text=True).stdout.split()
    assert [name for name in tracked if not (source / name).exists()] == []
    configure = subprocess.run(["cmake", "-S", str(source), "-B", str(tmp_path / "build"), "-DQUILL_BUILD_TESTS=OFF",
                                "-DQUILL_BUILD_TOOLS=OFF", "-DQUILL_BUILD_PYTHON=ON",
                                f"-DPython_EXECUTABLE={sys.executable}"], capture_output=True, text=True)
    assert configure.returncode == 0, configure.stdout + configure.stderr
