"""The Dask example's picture and dashboard line, without a cluster: the heat
map is drawn by matplotlib where it is installed and by the example's own
writer otherwise; the dashboard is announced only where it can be drawn."""
import importlib.util
import os
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import quill

pytest.importorskip("distributed")
EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "python" / "dask_grid.py"


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("dask_grid", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


# A grid with the values the picture must survive: a pole and a hole.
VALUES = np.outer(np.linspace(-1, 1, 30), np.linspace(0, 2, 40))
VALUES[3, 5], VALUES[4, 6] = np.inf, np.nan


def test_matplotlib_draws_axes_and_a_colour_bar(example, tmp_path):
    pytest.importorskip("matplotlib")
    path = tmp_path / "grid.png"
    example.draw_png(path, VALUES, (-4.0, 4.0), (0.0, 1.0), "x*y")
    # A figure of 7 x 6 inches at 100 dots per inch, not the grid's 40 x 30
    # pixels of the example's own writer.
    assert png_size(path) == (700, 600)


def test_without_matplotlib_the_examples_writer(example, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # import matplotlib raises ImportError
    path = tmp_path / "grid.png"
    example.draw_png(path, VALUES, (-4.0, 4.0), (0.0, 1.0), "x*y")
    assert png_size(path) == (40, 30)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_small_grid_on_a_local_cluster(tmp_path):
    # The whole example on one worker process: the files, and the dashboard's
    # address only where the scheduler can draw it.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(Path(quill.__file__).parents[1]),
                                                                     os.environ.get("PYTHONPATH")])))
    run = subprocess.run([sys.executable, str(EXAMPLE), "x*y", "--size", "100", "--chunk", "50", "--workers", "1",
                          "--out", str(tmp_path / "grid")], env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert ("dashboard:" in run.stdout) == (importlib.util.find_spec("bokeh") is not None), run.stdout
    assert np.load(tmp_path / "grid.npy").shape == (100, 100)
    assert png_size(tmp_path / "grid.png")[0] > 0
