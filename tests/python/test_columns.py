"""Any variable over arrays from Python: keyword columns that broadcast,
quill.evaluate numexpr's way, and f.ufunc with NumPy's rules, through which
pandas, xarray and dask keep their types; in every code model."""
import numpy as np
import pytest

import quill

MODELS = ["native", "x87", "portable"]


@pytest.fixture(params=MODELS)
def model(request):
    return request.param


def assert_results(model, actual, expected):
    """Bit for bit as C++ computes in the native and portable models; the x87
    model rounds its extended precision once more."""
    if model == "x87":
        np.testing.assert_allclose(actual, expected, rtol=1e-15, atol=0)
    else:
        np.testing.assert_array_equal(actual, expected)


def ndvi(model):
    return quill.Formula("(nir - red) / (nir + red) + x", variables={"nir": 0.0, "red": 0.0}, model=model)


# -- Keyword columns ---------------------------------------------------------------

def test_keywords_bind_host_variables_and_broadcast(model):
    f = ndvi(model)
    nir = np.linspace(1.0, 2.0, 40000).reshape(200, 200)
    red = np.linspace(0.5, 0.1, 200)                      # broadcasts along the rows
    x = np.array([[0.0], [1.0]] * 100)                    # and along the columns
    result = f(x, nir=nir, RED=red)                       # names in any case
    assert result.shape == (200, 200)
    assert_results(model, result, (nir - red) / (nir + red) + x)
    assert f.variables["nir"] == 0.0 and f.variables["red"] == 0.0  # the cells as they were
    assert f(nir=3.0, red=1.0) == 0.5                     # numbers only: a float
    f.variables["red"] = 1.0
    np.testing.assert_array_equal(f(nir=[1.0, 3.0]), [0.0, 0.5])   # an unbound variable reads its cell


def test_strided_and_reversed_columns_and_out(model):
    f = quill.Formula("a*b + x", variables={"a": 0.0, "b": 0.0}, model=model)
    a = np.arange(20.0)[::2]
    b = np.arange(10.0)[::-1]
    out = np.empty(10)
    assert f(1.0, a=a, b=b, out=out) is out
    assert_results(model, out, a * b + 1.0)
    assert f(1.0, a=a, b=b, threads=1).tolist() == f(1.0, a=a, b=b, threads=0).tolist()


def test_bad_keywords_and_complex_input_raise_type_error():
    f = ndvi(None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'blue'"):
        f(blue=1.0)
    with pytest.raises(TypeError, match="multiple values"):
        f(nir=1.0, NIR=2.0)
    for complex_nir in (np.array([1 + 2j]), 1 + 2j, [1.0, 2j]):   # an array, a Python number, a list
        with pytest.raises(TypeError, match="complex"):
            f(nir=complex_nir, red=1.0)
    with pytest.raises(TypeError):
        f.ufunc(np.array([1j]), 1.0, 1.0)
    with pytest.raises(ValueError):
        f(nir=np.ones(3), red=np.ones(4))


# -- quill.evaluate ----------------------------------------------------------------

def test_evaluate_takes_the_language_level():
    a = np.array([1.0, -2.0, 0.0])
    np.testing.assert_array_equal(quill.evaluate("a < 0 ? -a : a", language="extended"), [1.0, 2.0, 0.0])
    with pytest.raises(quill.FormulaError):
        quill.evaluate("a < 0 ? -a : a")  # the standard level, compiled apart from the extended one


def test_evaluate_takes_the_callers_names_and_compiles_once():
    a = np.arange(1.0, 6.0)
    b = np.full(5, 2.0)
    x = 10.0
    np.testing.assert_array_equal(quill.evaluate("a*b + x"), a * b + 10.0)
    assert quill.evaluate("a*b", {"a": 3.0, "b": 4.0}) == 12.0
    first = quill._compiled("a*b + x", (("a", "array"), ("b", "array"), ("x", "number")))
    for _ in range(3):
        quill.evaluate("a*b + x")
    assert quill._compiled("a*b + x", (("a", "array"), ("b", "array"), ("x", "number"))) is first
    with pytest.raises(NameError):
        quill.evaluate("y + 1", {})
    with pytest.raises(quill.FormulaError):
        quill.evaluate("nothing_here * 2", {})


def test_evaluate_over_a_dataframe_gives_a_series_with_its_index():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"price": [2.0, 3.0, 4.0], "qty": [1, 2, 3], "discount": [0.0, 0.5, 0.25]},
                         index=["p", "q", "r"])
    result = quill.evaluate("price * qty * (1 - discount)", frame)
    assert isinstance(result, pd.Series)
    assert list(result.index) == ["p", "q", "r"]
    assert result.tolist() == [2.0, 3.0, 9.0]


# -- The ufunc ----------------------------------------------------------------------

def test_ufunc_follows_numpys_rules(model):
    f = ndvi(model)
    assert isinstance(f.ufunc, np.ufunc)
    assert f.inputs == ("x", "nir", "red")
    assert f.ufunc.nin == 3 and f.ufunc.nout == 1
    nir = np.array([3.0, 1.0, 2.0])
    red = np.float32([1.0, 1.0, 2.0])                      # cast safely to float64
    np.testing.assert_array_equal(f.ufunc(0.0, nir, red), [0.5, 0.0, 0.0])
    out = np.full(3, -1.0)
    f.ufunc(1.0, nir, red, out=out, where=[True, False, True])
    assert out.tolist() == [1.5, -1.0, 1.0]
    long = np.linspace(1.0, 2.0, 100001)                   # several chunks, threads
    assert_results(model, f.ufunc(0.0, long[::-1], long), (long[::-1] - long) / (long[::-1] + long))


def test_pandas_xarray_and_dask_keep_their_types():
    f = quill.Formula("a*b + 1", variables={"a": 0.0, "b": 0.0})
    pd = pytest.importorskip("pandas")
    series = pd.Series([1.0, 2.0, 3.0], index=[10, 20, 30])
    for result in (f.ufunc(series, series), f(a=series, b=series)):
        assert isinstance(result, pd.Series) and list(result.index) == [10, 20, 30]
        assert result.tolist() == [2.0, 5.0, 10.0]
    xr = pytest.importorskip("xarray")
    grid = xr.DataArray(np.arange(6.0).reshape(2, 3), dims=("t", "u"), coords={"t": [1, 2]})
    result = f(a=grid, b=2.0)
    assert isinstance(result, xr.DataArray) and result.dims == ("t", "u")
    assert list(result.coords["t"].values) == [1, 2]
    np.testing.assert_array_equal(result.values, np.arange(6.0).reshape(2, 3) * 2 + 1)
    da = pytest.importorskip("dask.array")
    lazy = f(a=da.arange(10.0, chunks=4), b=da.ones(10, chunks=4))
    assert isinstance(lazy, da.Array)
    np.testing.assert_array_equal(lazy.compute(), np.arange(10.0) + 1)


def test_a_host_function_error_reaches_the_caller_through_the_ufunc():
    def fail(v):
        raise ZeroDivisionError("from the host")
    f = quill.Formula("h(a)", variables={"a": 0.0}, functions={"h": fail})
    with pytest.raises(Exception) as caught:
        f.ufunc(np.ones(3))
    assert "from the host" in repr(caught.value) + repr(caught.value.__cause__) + repr(caught.value.__context__)
