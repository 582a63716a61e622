"""A formula shipped to the worker processes of a Dask cluster: map_blocks over
a dask.array gives what the formula gives locally."""
import numpy as np
import pytest

import quill

dask_array = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # Debian's tornado and distributed
def test_map_blocks_on_a_local_cluster_of_two_processes():
    f = quill.Formula("a*sin(x)*y + sqrt(abs(z))", variables={"a": 1.0}, model="native")
    f.variables["a"] = 3.0                  # the workers get the value as it is now
    rng = np.random.default_rng(1)
    x, y, z = rng.uniform(-2, 2, (3, 4000))
    local = f(x, y, z)

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster, timeout="60s") as client:
        chunks = [dask_array.from_array(a, chunks=500) for a in (x, y, z)]
        lazy = dask_array.map_blocks(f, *chunks, dtype=np.float64)
        result = client.compute(lazy).result(timeout=120)
        workers = client.scheduler_info()["workers"]

    assert len(workers) == 2
    np.testing.assert_array_equal(result, local)


@pytest.mark.parametrize("option", ["--size", "--chunk", "--workers"])
@pytest.mark.parametrize("value", ["-5", "0"])
def test_example_refuses_counts_below_one_with_a_usage_message(option, value):
    import os
    import subprocess
    import sys
    example = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python", "dask_grid.py")
    run = subprocess.run([sys.executable, example, option, value], capture_output=True, text=True, timeout=120)
    assert run.returncode == 2
    assert "usage:" in run.stderr and "Traceback" not in run.stderr
