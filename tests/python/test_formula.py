"""The quill package: evaluation at points and over arrays, variables, host
functions written in Python, errors and pickling, in every code model."""
import _thread
import copyreg
import math
import pickle
import threading
import time
from collections.abc import Mapping

import numpy as np
import pytest

import quill

MODELS = ["native", "x87", "portable"]


@pytest.fixture(params=MODELS)
def model(request):
    return request.param


def double_it(a):
    """A host function pickle can find by reference."""
    return 2.0 * a


# -- Points --------------------------------------------------------------------

@pytest.mark.parametrize("text, args, expected", [
    ("sin(x)^2+cos(x)^2", (0.5,), 1.0),
    ("x*y-z", (2, 3, 4), 2.0),
    ("sqrt(x^2+y^2+z^2)", (1.0, 2.0, 2.0), 3.0),
    ("pi()", (), math.pi),
    ("ln(x)", (0.0,), -math.inf),
    ("x+y+z", (), 0.0),                      # x, y, z default to 0
])
def test_point_gives_a_float(model, text, args, expected):
    result = quill.Formula(text, model=model)(*args)
    assert type(result) is float
    assert result == pytest.approx(expected, rel=1e-15)


def test_keywords_and_numpy_scalars(model):
    f = quill.Formula("x - 10*y + 100*z", model=model)
    assert f(z=1.0, x=3.0) == 103.0
    assert f(np.float32(1.5), np.int64(2)) == -18.5
    assert type(f(np.array(2.0))) is float   # a 0-d array gives a float, as a ufunc gives a scalar


# -- Arrays --------------------------------------------------------------------

def test_arrays_match_points(model):
    # 1001 points: blocks of the batch and a tail that is no whole vector.
    rng = np.random.default_rng(7)
    x, y, z = rng.uniform(-2, 2, (3, 1001))
    f = quill.Formula("sin(x)*y + sqrt(abs(z)) - x^3", model=model)
    points = np.array([f(float(a), float(b), float(c)) for a, b, c in zip(x, y, z)])
    np.testing.assert_allclose(f(x, y, z), points, rtol=1e-14)


@pytest.mark.parametrize("x, y, z", [
    (np.arange(3.0), 1.0, 0.0),                        # an array and scalars
    (np.arange(3.0), np.arange(2.0)[:, None], 0.5),    # (3,) with (2, 1): a grid
    ([[1, 2, 3]], [4, 5, 6], np.full((2, 1, 1), 7)),   # lists, ints, three dimensions
    (np.arange(12.0).reshape(3, 4).T, 1.0, 2.0),       # a transposed view
    (np.arange(10.0)[::3], np.ones(4), [[2.0]]),       # a strided view, a 1x1 array
    (np.zeros(0), 1.0, 2.0),                           # no points
])
def test_broadcasting_like_a_ufunc(model, x, y, z):
    f = quill.Formula("x*2 + y*z", model=model)
    expected = np.asarray(x, float) * 2 + np.asarray(y, float) * np.asarray(z, float)
    result = f(x, y, z)
    assert isinstance(result, np.ndarray) and result.dtype == np.float64
    assert result.shape == expected.shape
    np.testing.assert_array_equal(result, expected)


def test_shapes_that_do_not_broadcast():
    with pytest.raises(ValueError):
        quill.Formula("x+y")(np.ones(3), np.ones(4))
    with pytest.raises(TypeError):
        quill.Formula("x")(np.array(["a"], dtype=object))


def test_out_is_filled_and_returned(model):
    f = quill.Formula("x*y+1", model=model)
    x = np.arange(6.0).reshape(2, 3)
    for out in (np.empty((2, 3)), np.empty((3, 2)).T):     # contiguous, and not
        result = f(x, 2.0, out=out)
        assert result is out
        np.testing.assert_array_equal(out, x * 2 + 1)
    out = np.empty((4, 2, 3))                               # the inputs broadcast to out's shape
    f(x, 2.0, out=out)
    np.testing.assert_array_equal(out, np.broadcast_to(x * 2 + 1, (4, 2, 3)))
    in_place = x.copy()
    f(in_place, in_place, out=in_place)                     # out may be an input
    np.testing.assert_array_equal(in_place, x * x + 1)
    shifted = np.arange(8.0)                                # or overlap it shifted
    f(shifted[:-1], 1.0, out=shifted[1:])
    np.testing.assert_array_equal(shifted[1:], np.arange(7.0) + 1)


@pytest.mark.parametrize("out, error", [
    (np.empty(2), ValueError),                  # the wrong shape
    (np.empty((3, 1)), ValueError),             # would need out to broadcast
    (np.empty(3, dtype=np.float32), TypeError),
    ([0.0, 0.0, 0.0], TypeError),
])
def test_bad_out(out, error):
    with pytest.raises(error):
        quill.Formula("x")(np.ones(3), out=out)


def test_threads():
    # Any number of threads gives the results of one, bit for bit; 0 is one
    # per hardware thread.
    x = np.linspace(-3, 3, 100000)
    for model in MODELS:
        f = quill.Formula("sin(x)^2 + exp(y)*x", model=model)
        one = f(x, 0.25, threads=1)
        for threads in (0, 2, 4):
            np.testing.assert_array_equal(f(x, 0.25, threads=threads), one)
    with pytest.raises(ValueError, match="threads"):
        f(x, threads=-1)


def test_python_threads_evaluate_at_once():
    # Each thread has its own x, y and z: evaluations on several threads, of
    # their own formulas or of one shared formula, do not disturb each other.
    # Each thread checks its results.
    x = np.linspace(-1, 1, 100000)
    formulas = [(quill.Formula("x*%d + y" % k, model=m), k) for k in range(1, 4) for m in MODELS]
    formulas.append((quill.Formula("h(x) + y", functions={"h": lambda a: a * 4}), 4))
    shared = quill.Formula("x*5 + y")
    formulas += [(shared, 5), (shared, 5)]
    start = threading.Barrier(len(formulas))
    failures = []

    def work(f, k):
        start.wait()
        for i in range(5):
            if not np.array_equal(f(x, float(i)), x * k + i) or f(0.5, i) != 0.5 * k + i:
                failures.append((f.text, i))

    threads = [threading.Thread(target=work, args=item) for item in formulas]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "an evaluation hangs"
    assert failures == []


# -- Variables -----------------------------------------------------------------

def test_variables_are_live(model):
    f = quill.Formula("a*x + Rate", variables={"a": 2, "rate": 0.5}, model=model)
    assert f(1.0) == 2.5
    f.variables["a"] = 3.0
    f.variables["RATE"] = 1                 # names match in any letter case, as in formulas
    assert f(1.0) == 4.0
    np.testing.assert_array_equal(f(np.array([1.0, 2.0])), [4.0, 7.0])
    v = f.variables
    assert isinstance(v, Mapping)
    assert list(v) == ["a", "rate"] and len(v) == 2 and "A" in v and "b" not in v and 1 not in v
    assert dict(v) == {"a": 3.0, "rate": 1.0} and v == {"a": 3.0, "rate": 1.0}
    assert v.get("b", 7.0) == 7.0
    with pytest.raises(KeyError):
        v["b"] = 1.0                        # the names are fixed when the formula is made
    with pytest.raises(TypeError):
        v["a"] = None


@pytest.mark.parametrize("kwargs, error", [
    ({"variables": {"x": 1.0}}, ValueError),           # taken by x
    ({"variables": {"sin": 1.0}}, ValueError),         # taken by a built-in
    ({"variables": {"a": 1.0, "A": 2.0}}, ValueError), # the same name twice
    ({"variables": {1: 1.0}}, TypeError),
    ({"variables": {"a": "one"}}, ValueError),
    ({"model": "sse"}, ValueError),
])
def test_bad_arguments(kwargs, error):
    with pytest.raises(error):
        quill.Formula("1", **kwargs)


# -- Host functions written in Python -------------------------------------------

def test_host_functions(model):
    functions = {
        "twice": double_it,                       # arity from the signature
        "hyp": np.hypot,                          # a ufunc: its nin
        "sum3": (lambda *a: sum(a), 3),           # given explicitly
        "k": lambda: 10.0,
        "f64": lambda a: np.float64(a) + 1,       # anything float() takes
    }
    f = quill.Formula("twice(x) + hyp(3, 4) + sum3(x, y, z) + k() + f64(0)", functions=functions, model=model)
    assert f(1.0, 2.0, 3.0) == 2 + 5 + 6 + 10 + 1
    np.testing.assert_array_equal(f(np.array([0.0, 1.0]), 2.0, 3.0), [21.0, 24.0])


@pytest.mark.parametrize("given", [lambda *a: 0.0, print, "not callable", (double_it, 17)])
def test_host_functions_that_cannot_be_registered(given):
    with pytest.raises((TypeError, ValueError)):
        quill.Formula("1", functions={"h": given})


def test_host_function_exceptions_propagate_unchanged(model):
    raised = KeyError("boom")

    def fails(a):
        if a > 1.5:
            raise raised
        return a

    f = quill.Formula("fails(x) + 1", functions={"fails": fails}, model=model)
    for arg in (2.0, np.array([1.0, 2.0, 3.0])):
        with pytest.raises(KeyError) as info:
            f(arg)
        assert info.value is raised
    assert f(1.0) == 2.0                        # the formula still works afterwards
    with pytest.raises(TypeError):
        quill.Formula("s(x)", functions={"s": lambda a: "text"}, model=model)(1.0)


def test_host_function_may_evaluate_formulas(model):
    # The inner evaluation writes this thread's cells and puts them back; the
    # outer routine reads x again after the call and must still see its own value.
    inner = quill.Formula("x*100", model=model)
    f = quill.Formula("x + g(x) + x", functions={"g": lambda a: inner(a + 1) + inner(np.ones(2))[0]}, model=model)
    assert f(1.0) == 1 + 200 + 100 + 1
    np.testing.assert_array_equal(f(np.array([1.0, 2.0])), [302.0, 404.0])


# -- Errors --------------------------------------------------------------------

@pytest.mark.parametrize("text, message, position", [
    ("sin(x)+foo(1)", 'Unknown function or variable "foo"', 8),
    ("(x+1", '")" expected but "" found', 5),
    ("", "Empty expression", 1),
    ("1.2.3", "Invalid number", 1),
    ("x + (é", "Syntax error", 6),                   # positions count characters, not bytes
    ("ab + é", 'Unknown function or variable "ab"', 1),
])
def test_formula_errors(text, message, position):
    with pytest.raises(quill.FormulaError) as info:
        quill.Formula(text)
    error = info.value
    assert isinstance(error, ValueError)
    assert error.message.startswith(message) and error.formula == text and error.position == position


def test_formula_error_text_and_pickle():
    with pytest.raises(quill.FormulaError) as info:
        quill.Formula("x +\tzz * é")
    error = info.value
    assert error.position == 5
    assert str(error) == 'Unknown function or variable "zz"\nx +\tzz * é\n   \t^'
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is quill.FormulaError and str(copy) == str(error)


# -- Pickle --------------------------------------------------------------------

def test_pickle_keeps_text_model_variables_and_functions(model):
    f = quill.Formula("a*twice(x)", variables={"a": 1.0}, functions={"twice": double_it}, model=model)
    f.variables["a"] = 5.0
    g = pickle.loads(pickle.dumps(f))
    assert (g.text, g.model, dict(g.variables)) == (f.text, model, {"a": 5.0})
    assert g(2.0) == 20.0
    g.variables["a"] = 1.0                     # a copy has cells of its own
    assert f(2.0) == 20.0
    with pytest.raises(Exception):             # functions go by reference: a lambda cannot
        pickle.dumps(quill.Formula("h(x)", functions={"h": lambda a: a}))


def test_text_model_and_repr():
    f = quill.Formula("x + 1")
    assert f.text == "x + 1" and f.model == "native"   # the default on x86-64
    assert repr(f) == "quill.Formula('x + 1', model='%s')" % f.model


# Objects made without their constructor, and constructors called twice.
# Regression: calling such an object, reading its text or variables, or
# pickling it read unmade memory (SIGSEGV); a second __init__ or
# __setstate__ passed without a word.
@pytest.mark.parametrize("use", [
    lambda f: f(1.0),
    lambda f: f(np.ones(3)),
    lambda f: f.text,
    lambda f: f.model,
    lambda f: f.variables,
    lambda f: repr(f),
    lambda f: pickle.dumps(f),
], ids=["call", "array", "text", "model", "variables", "repr", "pickle"])
def test_formula_never_made_is_a_type_error(use):
    unmade = quill.Formula.__new__(quill.Formula)
    with pytest.raises(TypeError, match="never made"):
        use(unmade)
    stateless = copyreg.__newobj__(quill.Formula)   # what a pickle without state makes
    with pytest.raises(TypeError, match="never made"):
        use(stateless)


def test_formula_is_made_once():
    f = quill.Formula("x+1")
    with pytest.raises(TypeError, match="made already"):
        f.__init__("x+2")
    with pytest.raises(TypeError, match="made already"):
        f.__setstate__(quill.Formula("x+3").__getstate__())
    assert f(1.0) == 2.0 and f.text == "x+1"
    g = quill.Formula.__new__(quill.Formula)
    g.__init__("x*4")
    assert g(2.0) == 8.0


def test_any_thread_count_is_accepted():
    f = quill.Formula("sin(x)*exp(y/7)+cos(x*y)")
    x = np.linspace(0, 50, 6 * 16384 + 3)
    one = f(x, 0.5)
    for threads in (64, 10**9, 2**31 - 1, 2**64, np.int64(2)):
        np.testing.assert_array_equal(f(x, 0.5, threads=threads), one)
    with pytest.raises(ValueError):
        f(x, threads=-1)
    with pytest.raises(TypeError):
        f(x, threads=2.5)


def test_masked_arrays_are_refused():
    f = quill.Formula("x+y")
    masked = np.ma.masked_array([1.0, 2.0, 3.0], mask=[False, True, False])
    for args, kwargs in [((masked,), {}), ((1.0, masked), {}), ((np.ones(3),), {"out": np.ma.zeros(3)})]:
        with pytest.raises(TypeError, match="masked"):
            f(*args, **kwargs)


@pytest.mark.parametrize("threads", [1, 0])
def test_interrupt_stops_an_array_evaluation_between_chunks(threads):
    # A signal whose handler raises stops the batch between chunks: out keeps
    # its NaN in the chunks that did not run (on one thread, all past them). Regression: KeyboardInterrupt came
    # only once the whole batch had run. The batch is sized to take seconds.
    f = quill.Formula("sin(x)*cos(x)*exp(sin(x/3))*ln(2+cos(x*x))*sqrt(1+x*x)/(1+sin(x)^2)")
    chunk = np.linspace(0, 1, 16384)
    start = time.perf_counter()
    for _ in range(20):
        f(chunk)
    per_chunk = (time.perf_counter() - start) / 20
    chunks = int(min(4000, max(50, 3.0 / max(per_chunk, 1e-7))))
    x = np.linspace(0, 1, chunks * 16384)
    out = np.full_like(x, np.nan)
    timer = threading.Timer(0.05, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            f(x, out=out, threads=threads)
            time.sleep(30)        # a signal missed by the batch still ends the test here
    finally:
        timer.cancel()
    assert not np.isnan(out[0]) and np.isnan(out).any()
    if threads == 1:
        assert np.isnan(out[-1])


# -- The extended language ------------------------------------------------------


def test_extended_language_computes_conditions_and_the_numpy_names():
    f = quill.Formula("x < 0 ? -x : min(x, y, 2) + clip(y, -1, 1)", language="extended")
    assert f.language == "extended"
    assert f(-3.0, 0.0) == 3.0
    assert f(5.0, 7.0) == 3.0
    np.testing.assert_array_equal(f(np.array([-3.0, 5.0]), 7.0), [3.0, 3.0])
    g = quill.Formula("atan2(y, x) + hypot(x, y) + floor(x) + x % 2 + x ** 2", language="extended")
    x, y = 2.5, -1.5
    assert g(x, y) == math.atan2(y, x) + math.hypot(x, y) + math.floor(x) + math.fmod(x, 2) + x * x
    assert pickle.loads(pickle.dumps(f)).language == "extended"
    assert quill.Formula("x").language == "standard"


def test_host_function_in_the_branch_not_taken_is_not_called():
    calls = []

    def count(a):
        calls.append(a)
        return a

    f = quill.Formula("x > 0 ? count(x) : 0", functions={"count": count}, language="extended")
    assert f(-1.0) == 0.0 and calls == []
    assert f(2.0) == 2.0 and calls == [2.0]


def test_formula_error_hint():
    with pytest.raises(quill.FormulaError) as caught:
        quill.Formula("tan(x)")
    assert caught.value.hint == "did you mean tg? (or use the extended language)"
    assert str(caught.value).endswith("^\ndid you mean tg? (or use the extended language)")
    with pytest.raises(quill.FormulaError) as caught:
        quill.Formula("min(x)", language="extended")
    assert caught.value.message == '"min" takes 2 or more arguments, not 1'
    assert caught.value.hint == ""
    with pytest.raises(ValueError):
        quill.Formula("x", language="fancy")


def test_builtins_of_each_language():
    assert "tg" in quill.BUILTINS["standard"] and "tan" not in quill.BUILTINS["standard"]
    assert {"tan", "log", "atan2", "min", "max", "clip", "if", "floor"} <= set(quill.BUILTINS["extended"])
    assert set(quill.BUILTINS["standard"]) <= set(quill.BUILTINS["extended"])
