"""A formula over the named columns of a table of several CSV files,
evaluated partition by partition on a Dask cluster.

    bash scripts/python.sh examples/python/dask_table.py                     # a LocalCluster here
    bash scripts/python.sh examples/python/dask_table.py 'price*qty*(1-discount)' --data sales
    bash scripts/python.sh examples/python/dask_table.py --scheduler tcp://head:8786   # a real cluster

The table is DATA/part-*.csv (the example writes a few million rows there if
the folder holds none): columns price, qty, discount and a label. The formula
names columns as variables; it is compiled once here, and pickling sends it
to the workers, which evaluate each partition's columns with Quill in one
batch. The result, the table with a "value" column, goes to OUT/part-*.csv.
"""
import argparse
import glob
import os
import time

import numpy as np
import dask.dataframe as dd
from dask.distributed import Client, LocalCluster, progress

import quill


def positive(text):
    """'4' -> 4; zero, negative numbers and other text are usage errors"""
    value = int(text)
    if value < 1:
        raise ValueError(text)
    return value


def write_table(folder, files, rows, seed=19):
    """FILES CSV files of ROWS rows each in FOLDER: price, qty, discount, label."""
    import pandas as pd
    os.makedirs(folder, exist_ok=True)
    generator = np.random.default_rng(seed)
    for k in range(files):
        frame = pd.DataFrame({
            "price": np.round(generator.uniform(0.5, 200.0, rows), 2),
            "qty": generator.integers(1, 20, rows),
            "discount": np.round(generator.choice([0.0, 0.05, 0.1, 0.25], rows), 2),
            "label": [f"item-{k}-{i}" for i in range(rows)],
        })
        frame.to_csv(os.path.join(folder, f"part-{k}.csv"), index=False)


def formula_over(frame, formula):
    """The formula's values over one partition, as a Series with its index:
    the columns the formula names are its variables."""
    columns = {name: frame[name].to_numpy(dtype=np.float64) for name in formula.inputs}
    return frame.assign(value=formula(**columns, threads=1))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("formula", nargs="?", default="price*qty*(1-discount)",
                        help="a formula in the table's numeric columns")
    parser.add_argument("--data", default="table", help="the folder of the input files, DATA/part-*.csv")
    parser.add_argument("--files", type=positive, default=4, help="files to write when DATA has none")
    parser.add_argument("--rows", type=positive, default=500_000, help="rows per file written")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler (default: a LocalCluster)")
    parser.add_argument("--workers", type=positive, default=2, help="worker processes of the LocalCluster")
    parser.add_argument("--out", default="table-out", help="the folder of the result, OUT/part-*.csv")
    args = parser.parse_args()

    if not glob.glob(os.path.join(args.data, "part-*.csv")):
        write_table(args.data, args.files, args.rows)
    table = dd.read_csv(os.path.join(args.data, "part-*.csv"))
    names = [str(name) for name in table.columns if name != "label"]
    variables = {name: 0.0 for name in names}
    formula = quill.Formula(args.formula, variables=variables, model="native")  # a FormulaError shows the place
    missing = [name for name in formula.inputs if name not in names]
    if missing:
        parser.error(f"the formula reads {', '.join(missing)}, which the table has no column for")

    if args.scheduler:
        client = Client(args.scheduler)
    else:
        client = Client(LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True))
    print(f"Dask: {client}")

    meta = table._meta.assign(value=np.float64(0))
    result = table.map_partitions(formula_over, formula, meta=meta)
    start = time.perf_counter()
    written = result.to_csv(os.path.join(args.out, "part-*.csv"), index=False, compute=False)
    futures = client.compute(written)
    progress(futures)                           # a text progress bar on the terminal
    client.gather(futures)
    seconds = time.perf_counter() - start
    print(f"\n{table.npartitions} partitions of {formula.text!r} in {seconds:.2f} s "
          f"on {len(client.scheduler_info()['workers'])} workers; wrote {args.out}/part-*.csv")
    client.close()


if __name__ == "__main__":
    main()
