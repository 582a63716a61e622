// The extension module quill._quill: a formula compiled once by the library and
// evaluated from Python at a point or over NumPy arrays, with host variables
// that Python writes and host functions written in Python.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

// NumPy's C API, for the ufunc of a formula (this file imports it once).
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL quill_python_ARRAY_API
#define PY_UFUNC_UNIQUE_SYMBOL quill_python_UFUNC_API
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <climits>
#include <cstddef>
#include <deque>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quill/QuillEvaluator.h"
#include "symbols/Cells.h"
#include "symbols/CommandList.h"
#include "symbols/LookupTables.h"
#include "symbols/Builtins.h"
#include "rtl/Format.h"

namespace py = pybind11;

namespace quill::python {
namespace {

// Evaluations need no lock of their own: every thread has its own x, y and z,
// and one compiled formula may be evaluated on many threads at once. Arrays
// are evaluated without the GIL, so other Python threads run meanwhile, their
// evaluations included.

// -- Host functions written in Python -----------------------------------------
constexpr std::size_t MaxArity = 16;  // the arities for which an adapter is compiled

// A Python callable of N arguments as a host function. The routine may run
// without the GIL (arrays), so the call takes it; taking it again while it is
// held costs little. A Python exception leaves through the library, which keeps
// it until the routine has returned and then rethrows it unchanged.
template <class TIndexes>
class TPythonFunction;
template <std::size_t... I>
class TPythonFunction<std::index_sequence<I...>> {
public:
  explicit TPythonFunction(py::object AFunction) : FFunction(std::move(AFunction)) {}

  double operator()(TDoubleAt<I>... AArgs) const {
    py::gil_scoped_acquire gil;
    py::object result = FFunction(AArgs...);
    double value = PyFloat_AsDouble(result.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return value;
  }

private:
  py::object FFunction;
};

// Registers AFunction under AName with the adapter for AArity arguments.
template <std::size_t... N>
void AddPythonFunction(TQuillEvaluator& AEvaluator, const std::string& AName, const py::object& AFunction,
                       std::size_t AArity, std::index_sequence<N...>) {
  (void)((AArity == N && (AEvaluator.AddFunc(AName, TPythonFunction<std::make_index_sequence<N>>(AFunction)), true)) ||
         ...);
}

// The number of arguments of a host function given as a callable or as a
// (callable, n) pair: n, a NumPy ufunc's nin, or the positional parameters of
// the callable's signature, which must have no *args.
std::pair<py::object, std::size_t> HostFunction(const std::string& AName, py::handle ASpec) {
  py::object function;
  py::object arity = py::none();
  if (py::isinstance<py::tuple>(ASpec) && py::len(ASpec) == 2) {
    auto pair = py::reinterpret_borrow<py::tuple>(ASpec);
    function = pair[0];
    arity = pair[1];
  } else {
    function = py::reinterpret_borrow<py::object>(ASpec);
  }
  if (!PyCallable_Check(function.ptr()))
    throw py::type_error("host function '" + AName + "' must be a callable or a (callable, number of arguments) pair");
  if (arity.is_none() && py::hasattr(function, "nin") && py::hasattr(function, "nout") &&
      py::int_(function.attr("nout")).cast<int>() == 1)
    arity = function.attr("nin");
  if (arity.is_none()) {
    py::module_ inspect = py::module_::import("inspect");
    py::object signature;
    try {
      signature = inspect.attr("signature")(function);
    } catch (py::error_already_set&) {
      throw py::type_error("the argument count of host function '" + AName +
                           "' cannot be read from its signature: give it as (callable, n)");
    }
    std::size_t count = 0;
    for (py::handle parameter : signature.attr("parameters").attr("values")()) {
      py::object kind = parameter.attr("kind");
      if (kind.equal(inspect.attr("Parameter").attr("VAR_POSITIONAL")))
        throw py::type_error("host function '" + AName + "' takes *args: give it as (callable, n)");
      if (kind.equal(inspect.attr("Parameter").attr("POSITIONAL_ONLY")) ||
          kind.equal(inspect.attr("Parameter").attr("POSITIONAL_OR_KEYWORD")))
        ++count;
    }
    arity = py::int_(count);
  }
  long count = py::int_(arity).cast<long>();
  if (count < 0 || static_cast<std::size_t>(count) > MaxArity)
    throw py::value_error("host function '" + AName + "' takes " + std::to_string(count) +
                          " arguments; from 0 to " + std::to_string(MaxArity) + " are supported");
  return {function, static_cast<std::size_t>(count)};
}

// -- Errors -------------------------------------------------------------------
// The 1-based character position in AText of the 1-based byte position
// ABytePosition of its UTF-8 form; 0 for 0.
long CharacterPosition(const std::string& AText, int ABytePosition) {
  if (ABytePosition <= 0) return 0;  // no place to show
  long position = 1;
  for (std::size_t i = 0; i + 1 < static_cast<std::size_t>(ABytePosition) && i < AText.size(); ++i)
    if ((static_cast<unsigned char>(AText[i]) & 0xC0) != 0x80) ++position;
  return position;
}

// Raises quill.FormulaError for the formula error AError of AEvaluator.
[[noreturn]] void RaiseFormulaError(const TQuillEvaluator& AEvaluator, const ESyntaxError& AError) {
  py::object type = py::module_::import("quill._errors").attr("FormulaError");
  py::object error = type(AError.Message(), AEvaluator.Formula(),
                          CharacterPosition(AEvaluator.Formula(), AEvaluator.ErrorPosition()), AError.Hint());
  PyErr_SetObject(type.ptr(), error.ptr());
  throw py::error_already_set();
}

// The threads of an array evaluation: 1 the calling thread, 0 one per
// hardware thread; a larger count than the library can use counts as what it
// can use, however large.
unsigned BatchThreads(py::handle AThreads) {
  const auto threads = py::reinterpret_steal<py::int_>(PyNumber_Index(AThreads.ptr()));  // an integer, as a count
  if (!threads) throw py::error_already_set();
  if (threads < py::int_(0)) throw py::value_error("threads must be 0 (one per hardware thread) or more");
  if (threads > py::int_(UINT_MAX)) return UINT_MAX;
  return threads.cast<unsigned>();
}

// NumPy's masked arrays carry a mask that the conversion to a plain array
// would drop without a word: they are refused.
void RefuseMasked(py::handle AValue, const char* AName) {
  static const py::handle maskedArray = py::module_::import("numpy.ma").attr("MaskedArray").cast<py::object>().release();
  if (py::isinstance(AValue, maskedArray))
    throw py::type_error(std::string(AName) + " is a masked array, whose mask a formula cannot honour: "
                         "pass its data (filled, or compressed) instead");
}

// -- Arrays -------------------------------------------------------------------
// How often a long array evaluation looks for a signal whose handler raises.
constexpr std::chrono::milliseconds CheckInterval{50};

using TDoubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

using TShape = std::vector<py::ssize_t>;

TShape ShapeOf(const py::array& AArray) { return TShape(AArray.shape(), AArray.shape() + AArray.ndim()); }

py::tuple TupleOf(const TShape& AShape) {
  py::tuple shape(AShape.size());
  for (std::size_t i = 0; i < AShape.size(); ++i) shape[i] = AShape[i];
  return shape;
}

// The shape that AShapes broadcast to, as a ufunc's arguments broadcast
// (aligned on their last axes, an extent of 1 stretching). Where they do not
// broadcast, NumPy itself raises its error, with the shapes named.
TShape Broadcast(const std::vector<TShape>& AShapes) {
  TShape result;
  for (const TShape& shape : AShapes) {
    if (shape.size() > result.size()) result.insert(result.begin(), shape.size() - result.size(), 1);
    for (std::size_t i = 0; i < shape.size(); ++i) {
      py::ssize_t& extent = result[result.size() - shape.size() + i];
      if (shape[i] == extent || shape[i] == 1) continue;
      if (extent != 1) {
        py::list shapes;
        for (const TShape& each : AShapes) shapes.append(TupleOf(each));
        py::module_::import("numpy").attr("broadcast_shapes")(*shapes);
        throw py::value_error("the arguments do not broadcast to one shape");
      }
      extent = shape[i];
    }
  }
  return result;
}

// A new array of the shape AShape.
py::array NewArray(const TShape& AShape) { return py::array_t<double>(AShape); }

// Whether AValue holds complex numbers, which a formula cannot take. Arrays
// and Python numbers are answered here, anything else by NumPy.
bool IsComplex(py::handle AValue) {
  if (PyArray_Check(AValue.ptr())) return PyArray_ISCOMPLEX(reinterpret_cast<PyArrayObject*>(AValue.ptr()));
  if (PyFloat_Check(AValue.ptr()) || PyLong_Check(AValue.ptr())) return false;
  return py::module_::import("numpy").attr("iscomplexobj")(AValue).cast<bool>();
}

// True when the memory of the two arrays overlaps.
bool Overlap(const py::array& A, const py::array& B) {
  auto a = static_cast<const char*>(A.data());
  auto b = static_cast<const char*>(B.data());
  return a < b + B.nbytes() && b < a + A.nbytes();
}

// One input of an evaluation over arrays: a variable's name and what the
// caller passed for it.
struct TInput {
  std::string Name;
  py::handle Value;
};

// Rows per batch between two looks for a signal whose handler raises.
constexpr std::size_t SignalRows = std::size_t{1} << 18;

// -- The formula --------------------------------------------------------------
// The name of a variable or host function, which must be a str.
std::string NameOf(const py::object& AName, const char* AWhat) {
  if (!py::isinstance<py::str>(AName)) throw py::type_error(std::string(AWhat) + " names must be str, not " + std::string(py::repr(AName)));
  return AName.cast<std::string>();
}

// A named host variable: the cell the compiled routine reads.
struct TVariable {
  std::string Name;  // as the caller gave it
  double* Cell;      // owned by the formula's FCells
};

// A host function as given, kept to pickle the formula.
struct TFunction {
  std::string Name;
  py::object Callable;
  std::size_t Arity;
};

class TFormula {
public:
  TFormula(const std::string& AText, const py::object& AVariables, const py::object& AFunctions,
           const py::object& AModel, const py::object& ALanguage);

  // f(x, y, z, out=, threads=, **columns): a float at a point, an array over
  // arrays; pandas, xarray and dask objects through the ufunc.
  py::object Call(py::handle ASelf, py::handle AX, py::handle AY, py::handle AZ, py::handle AOut,
                  py::handle AThreads, const py::kwargs& AColumns);
  // The variables the formula reads: x, y, z among them, then the host
  // variables in the order given; the ufunc's inputs.
  std::vector<std::string> Inputs() const;
  // A ufunc whose inputs are Inputs(), and whose inner loop runs the batch.
  py::object Ufunc(py::handle ASelf) const;
  // Row for row: the columns of AInputs (each AStrides[k] doubles apart) into
  // AResults (AResultStride apart). Raises C++ exceptions.
  void EvaluateColumns(const std::vector<std::string>& ANames, char** AData, const npy_intp* ASteps,
                       std::size_t ACount) const;

  const std::string& Text() const noexcept { return FEvaluator->Formula(); }
  const char* Model() const noexcept {
    switch (FEvaluator->CodeModel()) {
      case cmNative: return "native";
      case cmPortable: return "portable";
      default: return "x87";
    }
  }
  const char* Language() const noexcept { return FEvaluator->Language() == lgExtended ? "extended" : "standard"; }
  const std::vector<TVariable>& Variables() const noexcept { return FVariables; }
  const std::vector<TFunction>& Functions() const noexcept { return FFunctions; }
  // The variable of that name, in any letter case as in formulas; null if none.
  const TVariable* FindVariable(const std::string& AName) const noexcept;
  // Writes a variable's cell, which evaluations on other threads may be reading.
  static void WriteCell(double* ACell, double AValue);

private:
  py::array EvaluateArrays(const std::vector<TInput>& AInputs, py::handle AOut, unsigned AThreads);

  std::unique_ptr<TQuillEvaluator> FEvaluator;
  TCellAddresses FCompiledCells = ThisThreadsCells();  // how the command list names x, y, z
  std::deque<double> FCells;  // the variables' cells: a deque never moves them
  std::vector<TVariable> FVariables;
  std::vector<TFunction> FFunctions;
};

TFormula::TFormula(const std::string& AText, const py::object& AVariables, const py::object& AFunctions,
                   const py::object& AModel, const py::object& ALanguage)
    : FEvaluator(std::make_unique<TQuillEvaluator>()) {
  if (!ALanguage.is_none()) {
    const std::string language = py::isinstance<py::str>(ALanguage) ? ALanguage.cast<std::string>() : std::string();
    if (language != "standard" && language != "extended")
      throw py::value_error("language must be \"standard\", \"extended\" or None, not " + std::string(py::repr(ALanguage)));
    FEvaluator->SetLanguage(language == "extended" ? lgExtended : lgStandard);
  }
  if (!AModel.is_none()) {
    std::string model = py::str(AModel);
    if (model == "native" || model == "x87" || model == "portable") {
      try {
        FEvaluator->SetCodeModel(model == "native" ? cmNative : model == "portable" ? cmPortable : cmX87);
      } catch (const Exception& e) {
        throw py::value_error(e.Message());
      }
    } else {
      throw py::value_error("model must be \"native\", \"x87\", \"portable\" or None, not " +
                            std::string(py::repr(AModel)));
    }
  }
  try {
    if (!AVariables.is_none()) {
      for (py::handle item : AVariables.attr("items")()) {
        std::string name = NameOf(item[py::int_(0)], "variable");
        double value = py::float_(item[py::int_(1)]);
        FCells.push_back(value);
        FEvaluator->AddVariable(name, &FCells.back());
        FVariables.push_back({name, &FCells.back()});
      }
    }
    if (!AFunctions.is_none()) {
      for (py::handle item : AFunctions.attr("items")()) {
        std::string name = NameOf(item[py::int_(0)], "host function");
        auto [function, arity] = HostFunction(name, item[py::int_(1)]);
        AddPythonFunction(*FEvaluator, name, function, arity, std::make_index_sequence<MaxArity + 1>());
        FFunctions.push_back({name, function, arity});
      }
    }
  } catch (const ESyntaxError&) {
    throw;
  } catch (const Exception& e) {
    throw py::value_error(e.Message());  // a name given twice, or one that a built-in has
  }
  FEvaluator->SetFormula(AText);
  try {
    py::gil_scoped_release release;  // a long formula takes a while: other threads may run
    FEvaluator->Compile();
  } catch (const ESyntaxError& e) {
    RaiseFormulaError(*FEvaluator, e);
  }
}

const TVariable* TFormula::FindVariable(const std::string& AName) const noexcept {
  for (const TVariable& variable : FVariables)
    if (AnsiSameText(variable.Name, AName)) return &variable;
  return nullptr;
}

// An evaluation running meanwhile on another thread sees the old value or the
// new one.
void TFormula::WriteCell(double* ACell, double AValue) {
  std::atomic_ref<double>(*ACell).store(AValue, std::memory_order_relaxed);
}

// Whether AValue is a container of another library that takes part in
// NumPy's ufunc protocol (a pandas Series, an xarray DataArray, a dask array):
// those go through f.ufunc, which keeps their type.
bool DefersToUfunc(py::handle AValue) {
  if (PyFloat_Check(AValue.ptr()) || PyLong_Check(AValue.ptr()) || py::isinstance<py::array>(AValue) ||
      PyList_Check(AValue.ptr()) || PyTuple_Check(AValue.ptr()) || PyArray_CheckScalar(AValue.ptr()))
    return false;
  return py::hasattr(AValue, "__array_ufunc__");
}

// A point: a float under the GIL. A Python number goes straight to the
// routine; anything else (NumPy scalars other than float64, 0-d arrays) takes
// the array path and comes back a float too. A keyword names a host variable.
py::object TFormula::Call(py::handle ASelf, py::handle AX, py::handle AY, py::handle AZ, py::handle AOut,
                          py::handle AThreads, const py::kwargs& AColumns) {
  const unsigned threads = BatchThreads(AThreads);
  std::vector<TInput> inputs = {{"x", AX}, {"y", AY}, {"z", AZ}};
  for (auto [key, value] : AColumns) {
    const std::string name = py::str(key);
    const TVariable* variable = FindVariable(name);
    if (!variable)
      throw py::type_error("quill.Formula() got an unexpected keyword argument '" + name +
                           "': it is no variable of the formula");
    for (const TInput& input : inputs)
      if (AnsiSameText(input.Name, variable->Name))
        throw py::type_error("quill.Formula() got multiple values for variable '" + variable->Name + "'");
    inputs.push_back({variable->Name, value});
  }
  auto isNumber = [](py::handle AValue) { return PyFloat_Check(AValue.ptr()) || PyLong_Check(AValue.ptr()); };
  if (AOut.is_none() && inputs.size() == 3 && isNumber(AX) && isNumber(AY) && isNumber(AZ)) {
    double x = py::float_(py::reinterpret_borrow<py::object>(AX));
    double y = py::float_(py::reinterpret_borrow<py::object>(AY));
    double z = py::float_(py::reinterpret_borrow<py::object>(AZ));
    return py::float_(FEvaluator->Evaluate3D(x, y, z));
  }
  if (std::any_of(inputs.begin(), inputs.end(), [](const TInput& AInput) { return DefersToUfunc(AInput.Value); }) ||
      (!AOut.is_none() && DefersToUfunc(AOut))) {
    // The ufunc's inputs in their order: what was passed, else the cell.
    py::list arguments;
    for (const std::string& name : Inputs()) {
      auto given = std::find_if(inputs.begin(), inputs.end(),
                                [&](const TInput& AInput) { return AnsiSameText(AInput.Name, name); });
      if (given != inputs.end()) arguments.append(given->Value);
      else arguments.append(py::float_(*FindVariable(name)->Cell));
    }
    py::dict keywords;
    if (!AOut.is_none()) keywords["out"] = AOut;
    return Ufunc(ASelf)(*arguments, **keywords);
  }
  py::array result = EvaluateArrays(inputs, AOut, threads);
  if (AOut.is_none() && result.ndim() == 0) return py::float_(*static_cast<const double*>(result.data()));
  return result;
}

// Arrays broadcast against each other (and against out's shape) as a ufunc's
// arguments do; a single value is a column of stride 0. The batch runs
// without the GIL, and every cell is as it was afterwards.
py::array TFormula::EvaluateArrays(const std::vector<TInput>& AInputs, py::handle AOut, unsigned AThreads) {
  std::vector<py::object> inputs;     // the arrays; null for a Python number, read here
  std::vector<double> numbers(AInputs.size());
  std::vector<TShape> shapes;
  for (const TInput& input : AInputs) {
    if (PyFloat_Check(input.Value.ptr()) || PyLong_Check(input.Value.ptr())) {
      numbers[inputs.size()] = PyFloat_AsDouble(input.Value.ptr());
      if (!PyErr_Occurred()) {
        inputs.emplace_back();  // null
        shapes.emplace_back();  // a single value
        continue;
      }
      PyErr_Clear();  // an int beyond the doubles: NumPy's conversion says so
    }
    RefuseMasked(input.Value, input.Name.c_str());
    if (IsComplex(input.Value))
      throw py::type_error(input.Name + " is complex: a formula computes on real numbers (pass .real or abs() explicitly)");
    TDoubles array = TDoubles::ensure(input.Value);
    if (!array) throw py::type_error(input.Name + " must be a number or an array of numbers");
    shapes.push_back(ShapeOf(array));
    inputs.push_back(std::move(array));
  }
  RefuseMasked(AOut, "out");

  py::array out;
  TShape shape;
  if (AOut.is_none()) {
    shape = Broadcast(shapes);
    out = NewArray(shape);
  } else {
    if (!py::isinstance<py::array>(AOut)) throw py::type_error("out must be a NumPy array");
    out = py::reinterpret_borrow<py::array>(AOut);
    if (!out.dtype().equal(py::dtype::of<double>())) throw py::type_error("out must be an array of float64");
    if (!out.writeable()) throw py::value_error("out is read-only");
    shape = ShapeOf(out);
    shapes.push_back(shape);
    const TShape full = Broadcast(shapes);
    if (full != shape)
      throw py::value_error("out has shape " + std::string(py::str(TupleOf(shape))) + " but the arguments broadcast to " +
                            std::string(py::str(TupleOf(full))));
  }
  // Where out is not one contiguous block, the results go through a new array.
  const bool direct = (out.flags() & py::array::c_style) != 0;
  py::array results = direct ? out : NewArray(shape);

  std::vector<py::array> kept;  // holds the columns' data alive
  std::vector<TBatchColumn> columns;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i]) {
      columns.push_back({AInputs[i].Name, &numbers[i], 0});  // one value for every row
      continue;
    }
    py::array array = py::reinterpret_borrow<py::array>(inputs[i]);
    if (array.size() == 1) {
      columns.push_back({AInputs[i].Name, static_cast<const double*>(array.data()), 0});  // one value for every row
    } else {
      // Broadcast to the full shape; an input that overlaps the results other
      // than element for element is copied first.
      if (ShapeOf(array) != shape || (Overlap(array, results) && array.data() != results.data()))
        array = py::module_::import("numpy").attr("broadcast_to")(array, TupleOf(shape)).attr("copy")();
      columns.push_back({AInputs[i].Name, static_cast<const double*>(array.data()), 1});
    }
    kept.push_back(array);
  }

  const auto count = static_cast<std::size_t>(results.size());
  auto* data = static_cast<double*>(results.mutable_data());
  // Ctrl-C: Python runs its signal handlers only on the main thread, between
  // bytecodes, so a long batch started there is run in parts with a look for
  // a pending signal between them; when a handler raises, out stays written
  // in part.
  bool mainThread = false;
  if (count > SignalRows) {
    py::module_ threading = py::module_::import("threading");
    mainThread = threading.attr("get_ident")().equal(threading.attr("main_thread")().attr("ident"));
  }
  for (std::size_t start = 0; start < count || start == 0; start += SignalRows) {
    const std::size_t rows = std::min(SignalRows, count - start);
    std::vector<TBatchColumn> part = columns;
    for (TBatchColumn& column : part) column.Values += static_cast<std::ptrdiff_t>(start) * column.Stride;
    {
      py::gil_scoped_release release;
      FEvaluator->EvaluateBatch(part, data + start, rows, AThreads);
    }
    if (mainThread && start + rows < count && PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (count == 0) break;
  }
  if (!direct) py::module_::import("numpy").attr("copyto")(out, results);
  return out;
}

std::vector<std::string> TFormula::Inputs() const {
  std::vector<std::intptr_t> read;
  const TCommandList& commands = FEvaluator->Commands();
  for (int i = 0; i < commands.Count(); ++i)
    if (commands.GetUnchecked(i)->ItemType == siVariable) read.push_back(commands.GetUnchecked(i)->Operand);
  auto reads = [&](const void* ACell) {
    return std::find(read.begin(), read.end(), reinterpret_cast<std::intptr_t>(ACell)) != read.end();
  };
  std::vector<std::string> inputs;
  static const char* const axes[3] = {"x", "y", "z"};
  for (int a = 0; a < 3; ++a)
    if (reads(reinterpret_cast<const void*>(FCompiledCells.Cells[a]))) inputs.push_back(axes[a]);
  for (const TVariable& variable : FVariables)
    if (reads(variable.Cell)) inputs.push_back(variable.Name);
  return inputs;
}

void TFormula::EvaluateColumns(const std::vector<std::string>& ANames, char** AData, const npy_intp* ASteps,
                               std::size_t ACount) const {
  std::vector<TBatchColumn> columns;
  std::vector<std::vector<double>> copies;  // a column whose step is no whole number of doubles
  for (std::size_t k = 0; k < ANames.size(); ++k) {
    if (ASteps[k] % static_cast<npy_intp>(sizeof(double)) == 0) {
      columns.push_back({ANames[k], reinterpret_cast<const double*>(AData[k]), ASteps[k] / 8});
      continue;
    }
    std::vector<double>& copy = copies.emplace_back(ACount);
    for (std::size_t i = 0; i < ACount; ++i) std::memcpy(&copy[i], AData[k] + static_cast<npy_intp>(i) * ASteps[k], 8);
    columns.push_back({ANames[k], copy.data(), 1});
  }
  const std::size_t outIndex = ANames.size();
  if (ASteps[outIndex] == static_cast<npy_intp>(sizeof(double))) {
    FEvaluator->EvaluateBatch(columns, reinterpret_cast<double*>(AData[outIndex]), ACount, 0);
    return;
  }
  std::vector<double> results(ACount);
  FEvaluator->EvaluateBatch(columns, results.data(), ACount, 0);
  for (std::size_t i = 0; i < ACount; ++i)
    std::memcpy(AData[outIndex] + static_cast<npy_intp>(i) * ASteps[outIndex], &results[i], 8);
}

// What a formula's ufunc keeps: the formula and the names of its inputs. The
// ufunc owns it through a capsule in its obj field, which NumPy releases with
// the ufunc; the formula does not hold its ufunc, so no cycle hides from the
// collector.
struct TUfuncData {
  py::object Owner;                 // the quill.Formula
  const TFormula* Formula;          // not owned
  std::vector<std::string> Names;   // the inputs
  std::vector<char> Types;          // NPY_DOUBLE for each input and the output
  std::string Name;
  std::string Doc;
  PyUFuncGenericFunction Loops[1];
  void* Data[1];
};

// The ufunc's inner loop: one batch over the columns NumPy hands it. A
// failure is set as the Python error (the GIL taken for it).
void UfuncLoop(char** AArgs, const npy_intp* ADimensions, const npy_intp* ASteps, void* AData) {
  const auto* data = static_cast<const TUfuncData*>(AData);
  try {
    data->Formula->EvaluateColumns(data->Names, AArgs, ASteps, static_cast<std::size_t>(ADimensions[0]));
  } catch (py::error_already_set& e) {
    py::gil_scoped_acquire gil;
    e.restore();
  } catch (const std::exception& e) {
    py::gil_scoped_acquire gil;
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

py::object TFormula::Ufunc(py::handle ASelf) const {
  auto data = std::make_unique<TUfuncData>();
  data->Owner = py::reinterpret_borrow<py::object>(ASelf);
  data->Formula = this;
  data->Names = Inputs();
  if (data->Names.size() + 1 > NPY_MAXARGS)
    throw py::value_error("a ufunc takes at most " + std::to_string(NPY_MAXARGS - 1) + " inputs; this formula reads " +
                          std::to_string(data->Names.size()) + " variables");
  data->Types.assign(data->Names.size() + 1, NPY_DOUBLE);
  data->Name = "quill";
  data->Doc = "The formula " + Text() + " as a ufunc of (" ;
  for (std::size_t k = 0; k < data->Names.size(); ++k) data->Doc += (k ? ", " : "") + data->Names[k];
  data->Doc += ").";
  data->Loops[0] = &UfuncLoop;
  data->Data[0] = data.get();
  PyObject* ufunc = PyUFunc_FromFuncAndData(data->Loops, data->Data, data->Types.data(), 1,
                                            static_cast<int>(data->Names.size()), 1, PyUFunc_None,
                                            data->Name.c_str(), data->Doc.c_str(), 0);
  if (!ufunc) throw py::error_already_set();
  py::object result = py::reinterpret_steal<py::object>(ufunc);
  py::capsule owner(data.get(), [](void* AData) { delete static_cast<TUfuncData*>(AData); });
  data.release();
  reinterpret_cast<PyUFuncObject*>(ufunc)->obj = owner.release().ptr();  // NumPy releases it with the ufunc
  return result;
}

// The formula of ASelf. An object that Formula.__new__ made without __init__,
// or that pickle made without its state, has none: calling it, or reading its
// text or variables, is a TypeError rather than a read of unmade memory.
TFormula& Live(py::handle ASelf) {
  if (!py::isinstance<TFormula>(ASelf)) throw py::type_error("expected a quill.Formula");
  const py::detail::value_and_holder made =
      reinterpret_cast<py::detail::instance*>(ASelf.ptr())->get_value_and_holder();
  if (!made.holder_constructed())
    throw py::type_error("this quill.Formula was never made: it was created without __init__ or its pickled state");
  return *made.value_ptr<TFormula>();
}

// -- The live mapping of variables ----------------------------------------------
// f.variables: reads and writes the formula's cells; its keys are fixed when
// the formula is made.
class TVariables {
public:
  explicit TVariables(py::object AOwner) : FOwner(std::move(AOwner)), FFormula(&Live(FOwner)) {}

  double Get(const std::string& AName) const { return *Find(AName).Cell; }
  void Set(const std::string& AName, const py::object& AValue) const {
    TFormula::WriteCell(Find(AName).Cell, py::float_(AValue));
  }
  bool Contains(const py::object& AName) const {
    return py::isinstance<py::str>(AName) && FFormula->FindVariable(AName.cast<std::string>()) != nullptr;
  }
  std::size_t Size() const noexcept { return FFormula->Variables().size(); }
  py::list Keys() const {
    py::list keys;
    for (const TVariable& variable : FFormula->Variables()) keys.append(variable.Name);
    return keys;
  }
  py::dict Copy() const {
    py::dict copy;
    for (const TVariable& variable : FFormula->Variables()) copy[py::str(variable.Name)] = *variable.Cell;
    return copy;
  }

private:
  const TVariable& Find(const std::string& AName) const {
    if (const TVariable* variable = FFormula->FindVariable(AName)) return *variable;
    throw py::key_error(AName);
  }

  py::object FOwner;   // keeps the formula and its cells alive
  TFormula* FFormula;  // not owned
};

// The state that pickle keeps: text, model, variable values, and the host
// functions themselves (pickled by reference, as pickle does with functions).
py::tuple GetState(py::handle ASelf) {
  const TFormula& AFormula = Live(ASelf);
  py::dict variables;
  for (const TVariable& variable : AFormula.Variables()) variables[py::str(variable.Name)] = *variable.Cell;
  py::dict functions;
  for (const TFunction& function : AFormula.Functions())
    functions[py::str(function.Name)] = py::make_tuple(function.Callable, function.Arity);
  return py::make_tuple(AFormula.Text(), AFormula.Model(), variables, functions, AFormula.Language());
}

// A state of four items comes from a version without languages: the standard one.
std::unique_ptr<TFormula> SetState(const py::tuple& AState) {
  if (py::len(AState) != 4 && py::len(AState) != 5) throw std::runtime_error("Invalid state for quill.Formula");
  return std::make_unique<TFormula>(AState[0].cast<std::string>(), AState[2], AState[3], AState[1],
                                    py::len(AState) == 5 ? py::object(AState[4]) : py::object(py::none()));
}

// The built-in names of each language, in lower case: quill.BUILTINS.
py::dict BuiltinNames() {
  auto lower = [](std::string AName) {
    for (char& c : AName) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return AName;
  };
  py::list standard, extended;
  for (const TBuiltin& builtin : Builtins) {
    standard.append(lower(builtin.Name));
    extended.append(lower(builtin.Name));
  }
  for (const TBuiltinAlias& alias : BuiltinAliases) extended.append(lower(alias.Name));
  for (const TBuiltin& builtin : ExtendedBuiltins)
    if (std::string_view(builtin.Name) != "!") extended.append(lower(builtin.Name));
  py::dict names;
  names["standard"] = py::tuple(standard);
  names["extended"] = py::tuple(extended);
  return names;
}

}  // namespace
}  // namespace quill::python

using namespace quill::python;

PYBIND11_MODULE(_quill, m) {
  m.doc() = "The compiled part of the quill package; import quill instead.";
  if (_import_array() < 0 || _import_umath() < 0) throw py::error_already_set();
  m.attr("__version__") = QUILL_VERSION_STRING;  // the library's, from project(VERSION)
  m.attr("BUILTINS") = BuiltinNames();

  py::register_exception_translator([](std::exception_ptr AError) {
    try {
      if (AError) std::rethrow_exception(AError);
    } catch (const quill::Exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.Message().c_str());
    }
  });

  py::class_<TFormula> formula(m, "Formula", R"(A formula compiled once to machine code.

Formula(text, *, variables=None, functions=None, model=None, language=None)

text
    The formula in x, y and z, e.g. "sin(x)^2 + a*y".
variables
    A mapping of names to numbers: host variables whose cells the formula
    owns; read and change them through ``f.variables``.
functions
    A mapping of names to host functions written in Python. Each value is a
    callable, whose argument count comes from its signature (or a ufunc's
    ``nin``), or a ``(callable, n)`` pair. A host function takes and returns
    floats; an exception it raises ends the evaluation and propagates
    unchanged.
model
    "native" (machine code, x86-64 and AArch64: the default there), "x87" (the
    reference templates), "portable" (a small interpreter, no executable
    memory), or None for the library's default.
language
    "standard" (the default) or "extended", which adds comparisons
    (< <= > >= == !=, giving 1.0 or 0.0), && || !, c ? a : b and if(c, a, b)
    (only the chosen branch is computed), min and max of two or more values,
    clip(v, lo, hi), % (fmod), ** (as ^), numbers such as .5, and the names
    of NumPy and C: tan, log, atan/arctan, asin, acos, atan2/arctan2, pow,
    hypot, sinh, cosh, tanh, floor, ceil, trunc, round, exp2, log10, log2.

Raises FormulaError when the text does not compile, ValueError for a bad
model or a name given twice or taken by a built-in.

One formula may be evaluated on several threads at once: each thread has its
own x, y and z. Arrays are evaluated without the GIL, so other Python threads
run meanwhile, and with ``threads=`` over several threads of their own.
)");
  formula.attr("__module__") = "quill";
  formula
      .def(py::init<const std::string&, const py::object&, const py::object&, const py::object&, const py::object&>(),
           py::arg("text"), py::kw_only(), py::arg("variables") = py::none(), py::arg("functions") = py::none(),
           py::arg("model") = py::none(), py::arg("language") = py::none())
      .def("__call__",
           [](py::handle ASelf, py::handle AX, py::handle AY, py::handle AZ, py::handle AOut, py::handle AThreads,
              const py::kwargs& AColumns) { return Live(ASelf).Call(ASelf, AX, AY, AZ, AOut, AThreads, AColumns); },
           py::arg("x") = 0.0, py::arg("y") = 0.0, py::arg("z") = 0.0, py::kw_only(),
           py::arg("out") = py::none(), py::arg("threads") = 0,
           R"(Evaluates the formula.

f(x=0.0, y=0.0, z=0.0, *, out=None, threads=0, **columns)

With numbers for x, y and z (positional in that order) the result is a float.
Any host variable may be passed by name too (``f(x, a=array)``), as an array
or a number, for this evaluation only: its cell is as it was afterwards; a
keyword that is no variable of the formula is a TypeError.
Arrays, and anything NumPy converts to float64, broadcast against each other
as a ufunc's arguments do and give a new float64 array, or fill ``out`` (a
float64 array of the broadcast shape) and return it. pandas, xarray and dask
objects go through ``f.ufunc``, which keeps their type (a Series its index, a
DataArray its dimensions, a dask array stays lazy). ``threads`` is the
number of threads of an array evaluation: 1 the calling thread, 0 (the
default) one per hardware thread for arrays of more than one chunk of 16384
points, the calling thread for smaller ones; a larger count than there are
hardware threads counts as that many. The results are the same on any
number, bit for bit. A
formula that calls Python host functions runs on the calling thread.
Ctrl-C (any signal whose handler raises) stops an array evaluation on the
main thread between parts of 262144 points, with ``out`` then written in
part.
Masked arrays are refused: a formula cannot honour their mask.
)")
      .def_property_readonly(
          "text", [](py::handle ASelf) { return Live(ASelf).Text(); }, "The formula text.")
      .def_property_readonly(
          "inputs",
          [](py::handle ASelf) {
            py::list names;
            for (const std::string& name : Live(ASelf).Inputs()) names.append(name);
            return py::tuple(names);
          },
          "The variables the formula reads, as f.ufunc takes them: x, y, z among them, then host variables.")
      .def_property_readonly(
          "ufunc", [](py::handle ASelf) { return Live(ASelf).Ufunc(ASelf); },
          R"(The formula as a numpy.ufunc of f.inputs, one output of float64.

Its inner loop runs the formula's batch over the columns NumPy hands it (on
every hardware thread for long ones). NumPy's rules apply: out=, where=,
dtype=, casting and broadcasting; pandas Series keep their index, xarray
DataArrays their dimensions and coordinates, dask arrays stay lazy. Complex
input is a TypeError (there is no complex loop). Each access makes a new
ufunc, which keeps the formula alive.)")
      .def_property_readonly(
          "model", [](py::handle ASelf) { return Live(ASelf).Model(); },
          "The code model: \"native\", \"x87\" or \"portable\".")
      .def_property_readonly(
          "language", [](py::handle ASelf) { return Live(ASelf).Language(); },
          "The language level: \"standard\" or \"extended\".")
      .def_property_readonly(
          "variables", [](py::object AFormula) { return TVariables(std::move(AFormula)); },
          "The host variables: a live mapping; f.variables['a'] = 3.0 changes the next evaluation.")
      .def("__repr__",
           [](py::handle ASelf) {
             const TFormula& AFormula = Live(ASelf);
             return "quill.Formula(" + std::string(py::repr(py::str(AFormula.Text()))) + ", model='" +
                    AFormula.Model() + "')";
           })
      .def(py::pickle(&GetState, &SetState));
  // A formula is made once, by __init__ or by unpickling; pybind11 would let
  // a second call pass without a word, leaving the first formula in place.
  for (const char* name : {"__init__", "__setstate__"}) {
    py::object make = formula.attr(name);
    formula.attr(name) = py::cpp_function(
        [make, name](py::handle ASelf, const py::args& AArgs, const py::kwargs& AKeywords) {
          if (py::isinstance<TFormula>(ASelf) &&
              reinterpret_cast<py::detail::instance*>(ASelf.ptr())->get_value_and_holder().holder_constructed())
            throw py::type_error(std::string("quill.Formula.") + name + " called on a formula that is made already");
          return make(ASelf, *AArgs, **AKeywords);
        },
        py::is_method(formula), py::name(name[2] == 'i' ? "_init_once" : "_setstate_once"));
  }

  py::class_<TVariables> variables(m, "Variables", R"(The host variables of a Formula, by name.

A live mapping: reading gives the current value of the cell, assigning
changes it for the next evaluation. Names match in any letter case, as in
formulas. The names are those given to the Formula; there are no others.
)");
  variables.attr("__module__") = "quill";
  variables.def("__getitem__", &TVariables::Get)
      .def("__setitem__", &TVariables::Set)
      .def("__contains__", &TVariables::Contains)
      .def("__len__", &TVariables::Size)
      .def("__iter__", [](const TVariables& AVariables) { return py::iter(AVariables.Keys()); })
      .def("keys", &TVariables::Keys, "The names, in the order given.")
      .def("values", [](const TVariables& AVariables) { return AVariables.Copy().attr("values")(); },
           "The current values.")
      .def("items", [](const TVariables& AVariables) { return AVariables.Copy().attr("items")(); },
           "The (name, value) pairs.")
      .def("get",
           [](const TVariables& AVariables, const py::object& AName, const py::object& ADefault) -> py::object {
             if (!AVariables.Contains(AName)) return ADefault;
             return py::float_(AVariables.Get(AName.cast<std::string>()));
           },
           py::arg("name"), py::arg("default") = py::none(), "The value of a variable, or default.")
      .def("__eq__", [](const TVariables& AVariables, const py::object& AOther) {
        return AVariables.Copy().equal(AOther);
      })
      .def("__repr__", [](const TVariables& AVariables) { return "Variables(" + std::string(py::repr(AVariables.Copy())) + ")"; });
}
