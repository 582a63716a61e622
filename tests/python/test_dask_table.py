"""The Dask table example on two worker processes: the CSV files it writes,
the formula over their named columns, and the result as pandas computes it."""
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import quill

pytest.importorskip("distributed")
pd = pytest.importorskip("pandas")
EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "python" / "dask_table.py"


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_table_on_two_worker_processes_agrees_with_pandas(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(Path(quill.__file__).parents[1]),
                                                                     os.environ.get("PYTHONPATH")])))
    data, out = tmp_path / "data", tmp_path / "out"
    run = subprocess.run([sys.executable, str(EXAMPLE), "price*qty*(1-discount)", "--data", str(data),
                          "--files", "3", "--rows", "2000", "--workers", "2", "--out", str(out)],
                         env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert sorted(p.name for p in data.glob("part-*.csv")) == ["part-0.csv", "part-1.csv", "part-2.csv"]
    source = pd.concat([pd.read_csv(p, float_precision="round_trip") for p in sorted(data.glob("part-*.csv"))], ignore_index=True)
    result = pd.concat([pd.read_csv(p, float_precision="round_trip") for p in sorted(out.glob("part-*.csv"))], ignore_index=True)
    assert len(result) == 6000
    pd.testing.assert_frame_equal(result[source.columns], source)
    expected = source["price"] * source["qty"] * (1 - source["discount"])
    np.testing.assert_array_equal(result["value"].to_numpy(), expected.to_numpy())


def test_a_formula_over_a_missing_column_is_a_usage_error(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(Path(quill.__file__).parents[1]),
                                                                     os.environ.get("PYTHONPATH")])))
    run = subprocess.run([sys.executable, str(EXAMPLE), "price*weight", "--data", str(tmp_path / "data"),
                          "--files", "1", "--rows", "10", "--out", str(tmp_path / "out")],
                         env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode != 0
