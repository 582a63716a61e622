"""A user's formula over a large 2-D grid, evaluated on a Dask cluster.

    bash scripts/python.sh examples/python/dask_grid.py                      # a LocalCluster here
    bash scripts/python.sh examples/python/dask_grid.py 'sin(x*y)*a' --var a=2 --size 4000
    bash scripts/python.sh examples/python/dask_grid.py --scheduler tcp://head:8786   # a real cluster

The formula is compiled once here; pickling sends its text, model and
variable values to the workers, which compile it again and evaluate their
blocks with Quill. The result goes to OUT.npy (open it with numpy.load) and to
OUT.png, a heat map (blue low, red high): drawn by matplotlib with axes and a
colour bar where it is installed, otherwise by this script alone.
"""
import argparse
import struct
import time
import zlib

import numpy as np
import dask.array as da
from dask.distributed import Client, LocalCluster, progress

import quill


def parse_range(text):
    """'-4:4' -> (-4.0, 4.0)"""
    low, high = (float(part) for part in text.split(":"))
    return low, high


def positive(text):
    """'2000' -> 2000; zero, negative numbers and other text are usage errors"""
    value = int(text)
    if value < 1:
        raise ValueError(text)
    return value


def parse_variable(text):
    """'a=2.5' -> ('a', 2.5)"""
    name, value = text.split("=", 1)
    return name, float(value)


def write_png(path, values, largest=800):
    """A heat map of a 2-D array, at most `largest` pixels a side, with row 0
    at the bottom (y grows upwards). Written with zlib alone."""
    step = max(1, -(-max(values.shape) // largest))
    v = values[::step, ::step][::-1]
    finite = np.isfinite(v)
    low, high = (v[finite].min(), v[finite].max()) if finite.any() else (0.0, 1.0)
    t = np.where(finite, (v - low) / ((high - low) or 1.0), 0.5)
    # blue (0) through white (0.5) to red (1); NaN and infinities are grey
    rgb = np.stack([np.minimum(1, 2 * t), 1 - np.abs(2 * t - 1), np.minimum(1, 2 - 2 * t)], axis=-1)
    rgb[~finite] = 0.5
    pixels = (rgb * 255).astype(np.uint8)
    height, width = pixels.shape[:2]
    rows = b"".join(b"\x00" + pixels[row].tobytes() for row in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as file:
        file.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                   + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def draw_png(path, values, x_range, y_range, title, largest=800):
    """The heat map with matplotlib: axes in x and y and a colour bar; without
    matplotlib, write_png's picture."""
    try:
        import matplotlib
    except ImportError:
        write_png(path, values, largest)
        return
    matplotlib.use("Agg")                       # files only, no display needed
    import matplotlib.pyplot as plt

    step = max(1, -(-max(values.shape) // largest))
    figure, axes = plt.subplots(figsize=(7, 6))
    image = axes.imshow(np.ma.masked_invalid(values[::step, ::step]), origin="lower", cmap="coolwarm",
                        extent=(*x_range, *y_range), aspect="auto", interpolation="nearest")
    axes.set_xlabel("x")
    axes.set_ylabel("y")
    axes.set_title(title)
    figure.colorbar(image, ax=axes)
    figure.savefig(path, dpi=100)
    plt.close(figure)


def dashboard_works():
    """Whether the dashboard can be drawn where this runs: the scheduler serves
    it only when it can import its Bokeh part (Debian 12 has no Bokeh)."""
    try:
        import distributed.dashboard.scheduler  # noqa: F401
    except ImportError:
        return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("formula", nargs="?", default="sin(x*y)*a + cos(x+y)/(1+x*x)", help="a formula in x and y")
    parser.add_argument("--var", action="append", type=parse_variable, default=[], metavar="NAME=VALUE",
                        help="a host variable (repeatable); default a=1")
    parser.add_argument("--x", type=parse_range, default=(-4.0, 4.0), metavar="LOW:HIGH")
    parser.add_argument("--y", type=parse_range, default=(-4.0, 4.0), metavar="LOW:HIGH")
    parser.add_argument("--size", type=positive, default=2000, help="points a side (default 2000: 4 million points)")
    parser.add_argument("--chunk", type=positive, default=500, help="points a side of one block")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler (default: a LocalCluster)")
    parser.add_argument("--workers", type=positive, default=2, help="worker processes of the LocalCluster")
    parser.add_argument("--out", default="grid", help="the result files: OUT.npy and OUT.png")
    args = parser.parse_args()

    variables = dict(args.var) or {"a": 1.0}
    f = quill.Formula(args.formula, variables=variables, model="native")   # a FormulaError shows the place

    if args.scheduler:
        client = Client(args.scheduler)
    else:
        # One thread per worker process, one process per core (threads of one
        # process may also evaluate at once, each with its own x, y and z).
        client = Client(LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True))
    dashboard = f"  (dashboard: {client.dashboard_link})" if client.run_on_scheduler(dashboard_works) else ""
    print(f"Dask: {client}{dashboard}")

    xs = da.linspace(*args.x, args.size, chunks=args.chunk)
    ys = da.linspace(*args.y, args.size, chunks=args.chunk)
    yy, xx = da.meshgrid(ys, xs, indexing="ij")
    grid = da.map_blocks(f, xx, yy, dtype=np.float64)

    start = time.perf_counter()
    future = client.compute(grid)
    progress(future)                            # a text progress bar on the terminal
    result = future.result()
    seconds = time.perf_counter() - start
    print(f"\n{result.size:,} points of {f.text!r} in {seconds:.2f} s "
          f"({grid.npartitions} blocks on {len(client.scheduler_info()['workers'])} workers)")

    np.save(args.out + ".npy", result)
    draw_png(args.out + ".png", result, args.x, args.y, f.text)
    print(f"wrote {args.out}.npy and {args.out}.png")
    client.close()


if __name__ == "__main__":
    main()
