"""Quill: a formula compiled once to machine code, evaluated at a point or
over NumPy arrays.

    import quill
    f = quill.Formula("a*sin(x)^2 + y", variables={"a": 2.0})
    f(0.5, 1.0)            # a float
    f([0.0, 0.5], 1.0)     # an array: arguments broadcast like a ufunc's

Formula compiles the text; FormulaError reports a text that does not compile,
with the message, the formula, the 1-based position of the fault and a hint.
Formula(text, language="extended") adds comparisons, && || !, c ? a : b,
if(c, a, b), min, max, clip, %, ** and the names of NumPy and C; BUILTINS
lists the built-in functions of each language.
__version__ is the library's version, which the distribution (quill-formula)
carries too.
"""
from collections.abc import Mapping

from ._errors import FormulaError
from ._quill import BUILTINS, Formula, Variables, __version__

Mapping.register(Variables)

__all__ = ["BUILTINS", "Formula", "FormulaError", "Variables", "__version__"]
