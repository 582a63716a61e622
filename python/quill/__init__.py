"""Quill: a formula compiled once to machine code, evaluated at a point or
over NumPy arrays.

    import quill
    f = quill.Formula("a*sin(x)^2 + y", variables={"a": 2.0})
    f(0.5, 1.0)            # a float
    f([0.0, 0.5], 1.0)     # an array: arguments broadcast like a ufunc's

evaluate() takes a formula and the arrays of its names, numexpr's way:

    quill.evaluate("(nir - red) / (nir + red)")    # nir, red: local arrays
    quill.evaluate("price * qty", frame)           # a DataFrame: a Series

Formula compiles the text; FormulaError reports a text that does not compile,
with the message, the formula, the 1-based position of the fault and a hint.
Formula(text, language="extended") adds comparisons, && || !, c ? a : b,
if(c, a, b), min, max, clip, %, ** and the names of NumPy and C; BUILTINS
lists the built-in functions of each language.
__version__ is the library's version, which the distribution (quill-formula)
carries too.
"""
import re
import sys
import threading
from collections.abc import Mapping

from ._errors import FormulaError
from ._quill import BUILTINS, Formula, Variables, __version__

Mapping.register(Variables)

__all__ = ["BUILTINS", "Formula", "FormulaError", "Variables", "evaluate", "__version__"]

# A name in a formula: a letter, then letters, digits, "_" or "."; one
# followed by "(" is a function's.
_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_.]*(?!\s*\()")
_AXES = ("x", "y", "z")
_CACHE_SIZE = 256
_cache = {}  # (text, names and kinds) -> Formula, the oldest first
_cache_lock = threading.Lock()


def _kind(value):
    """What a name's value is, as far as the compiled formula cares."""
    return "array" if hasattr(value, "__len__") or hasattr(value, "shape") else "number"


def _compiled(text, names, language=None):
    """The formula of text with the host variables names (x, y, z apart),
    compiled once per text, names and language and kept for the next call."""
    key = (text, names, language)
    with _cache_lock:
        formula = _cache.pop(key, None)
        if formula is not None:
            _cache[key] = formula  # the most recently used last
            return formula
    formula = Formula(text, variables={name: 0.0 for name, _ in names if name.lower() not in _AXES},
                      language=language)
    with _cache_lock:
        _cache[key] = formula
        while len(_cache) > _CACHE_SIZE:
            del _cache[next(iter(_cache))]
    return formula


def evaluate(text, local_dict=None, *, out=None, threads=None, language=None):
    """Evaluates a formula over the arrays and numbers its names stand for,
    as numexpr.evaluate does.

    text
        A formula, e.g. "(nir - red) / (nir + red)".
    local_dict
        The values of the names: a mapping, or a pandas DataFrame, whose
        columns are bound and whose index the result (a Series) keeps. Without
        it, the caller's local and then global variables. x, y and z are
        names like any other here.
    out
        A float64 array of the broadcast shape to fill and return.
    threads
        Threads of the evaluation: None or 0 one per hardware thread, 1 the
        calling thread.
    language
        "standard" (None: the default) or "extended", as for Formula.

    The names broadcast together as a ufunc's arguments do; the result is a
    float for numbers only, else an array (or what f.ufunc gives for pandas,
    xarray and dask objects). The formula is compiled once per text and
    names, so a loop pays the compile once. Raises NameError for x, y or z
    when the formula reads it and nothing gives it, FormulaError for a text
    that does not compile (another name that nothing gives among them).
    """
    frame = None
    index = None
    if local_dict is None:
        frame = sys._getframe(1)
        scopes = (frame.f_locals, frame.f_globals)
    else:
        if type(local_dict).__name__ == "DataFrame" and hasattr(local_dict, "index"):
            index = local_dict.index
            local_dict = {str(name): local_dict[name].to_numpy(dtype="float64") for name in local_dict.columns}
        scopes = (local_dict,)
    try:
        values = {}
        for name in dict.fromkeys(_NAME.findall(text)):
            for scope in scopes:
                if name in scope:
                    values[name] = scope[name]
                    break
            else:
                lowered = name.lower()
                if lowered not in _AXES:
                    continue  # a built-in's or an unknown name: the compiler tells
                raise NameError(f"name '{name}' is not defined")
    finally:
        del frame
    names = tuple(sorted((name, _kind(value)) for name, value in values.items()))
    formula = _compiled(text, names, language)
    arguments = {}
    for name, value in values.items():
        lowered = name.lower()
        arguments[lowered if lowered in _AXES else name] = value
    result = formula(**arguments, out=out, threads=0 if threads is None else threads)
    if index is not None and hasattr(result, "__len__"):
        import pandas
        return pandas.Series(result, index=index)
    return result
