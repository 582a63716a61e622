# Type stubs of the quill package.
from collections.abc import Callable, ItemsView, Iterator, Mapping, ValuesView
from typing import Any, Literal, SupportsFloat, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

__all__ = ["BUILTINS", "Formula", "FormulaError", "Variables", "evaluate", "__version__"]

__version__: str
BUILTINS: dict[Literal["standard", "extended"], tuple[str, ...]]

HostFunction = Union[Callable[..., SupportsFloat], Tuple[Callable[..., SupportsFloat], int]]
Scalar = Union[float, int, np.floating[Any], np.integer[Any]]

class FormulaError(ValueError):
    """A formula text that does not compile."""
    message: str
    formula: str
    position: int
    hint: str
    def __init__(self, message: str, formula: str, position: int, hint: str = "") -> None: ...

class Variables:
    """The host variables of a Formula: a live mapping of names to values."""
    def __getitem__(self, name: str) -> float: ...
    def __setitem__(self, name: str, value: SupportsFloat) -> None: ...
    def __contains__(self, name: object) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[str]: ...
    def keys(self) -> list[str]: ...
    def values(self) -> ValuesView[float]: ...
    def items(self) -> ItemsView[str, float]: ...
    def get(self, name: str, default: float | None = None) -> float | None: ...

class Formula:
    """A formula compiled once to machine code."""
    def __init__(
        self,
        text: str,
        *,
        variables: Mapping[str, SupportsFloat] | None = None,
        functions: Mapping[str, HostFunction] | None = None,
        model: Literal["native", "x87", "portable"] | None = None,
        language: Literal["standard", "extended"] | None = None,
    ) -> None: ...
    # Numbers (NumPy scalars among them) give a float, anything else an
    # array, so that f(array) needs no cast. The one exception, a 0-d array,
    # gives a float at run time although it is typed as an array. The first
    # variant is tried first: that it overlaps the second is intended.
    # Keywords beyond x, y and z bind the formula's host variables by name.
    @overload
    def __call__(self, x: Scalar = 0.0, y: Scalar = 0.0, z: Scalar = 0.0, *, out: None = None,  # type: ignore[misc]
                 threads: int = 0, **columns: Scalar) -> float: ...
    @overload
    def __call__(self, x: npt.ArrayLike = 0.0, y: npt.ArrayLike = 0.0, z: npt.ArrayLike = 0.0, *,
                 out: npt.NDArray[np.float64] | None = None, threads: int = 0,
                 **columns: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
    @property
    def inputs(self) -> tuple[str, ...]:
        """The variables the formula reads, in the order f.ufunc takes them."""
    @property
    def ufunc(self) -> np.ufunc:
        """The formula as a numpy.ufunc of f.inputs (pandas, xarray and dask keep their types)."""
    @property
    def text(self) -> str:
        """The formula text."""
    @property
    def model(self) -> Literal["native", "x87", "portable"]:
        """The code model: "native", "x87" or "portable"."""
    @property
    def language(self) -> Literal["standard", "extended"]:
        """The language level: "standard" or "extended"."""
    @property
    def variables(self) -> Variables:
        """The host variables: a live mapping."""

def evaluate(text: str, local_dict: Mapping[str, Any] | Any | None = None, *,
             out: npt.NDArray[np.float64] | None = None, threads: int | None = None,
             language: Literal["standard", "extended"] | None = None) -> Any:
    """Evaluates a formula over the arrays its names stand for, as numexpr.evaluate does."""
