// The extension module quill._quill: a formula compiled once by the library and
// evaluated from Python at a point or over NumPy arrays, with host variables
// that Python writes and host functions written in Python.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <deque>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "evaluator/QuillEvaluator.h"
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

// The shape of an array as a tuple.
py::tuple ShapeOf(const py::array& AArray) {
  py::tuple shape(AArray.ndim());
  for (py::ssize_t i = 0; i < AArray.ndim(); ++i) shape[i] = AArray.shape(i);
  return shape;
}

// A new array of the shape AShape.
py::array NewArray(const py::tuple& AShape) {
  std::vector<py::ssize_t> shape;
  for (py::handle extent : AShape) shape.push_back(extent.cast<py::ssize_t>());
  return py::array_t<double>(shape);
}

// True when the memory of the two arrays overlaps.
bool Overlap(const py::array& A, const py::array& B) {
  auto a = static_cast<const char*>(A.data());
  auto b = static_cast<const char*>(B.data());
  return a < b + B.nbytes() && b < a + A.nbytes();
}

// One argument of a batch: an array of the full shape, or a single value that
// goes into the cell.
struct TArgument {
  py::array Array;                 // holds the data alive; none for a single value
  const double* Data = nullptr;    // null: the cell holds Value
  double Value = 0.0;
};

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

  // f(x, y, z, out=, threads=): a float at a point, an array over arrays.
  py::object Call(py::handle AX, py::handle AY, py::handle AZ, py::handle AOut, py::handle AThreads);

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
  py::array EvaluateArrays(py::handle AX, py::handle AY, py::handle AZ, py::handle AOut, unsigned AThreads);

  std::unique_ptr<TQuillEvaluator> FEvaluator;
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
    // Until the machine-code models compile the extended language, its
    // formulas default to the portable model, which does.
    if (language == "extended" && AModel.is_none()) FEvaluator->SetCodeModel(cmPortable);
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

// A point: a float under the GIL. A Python number goes straight to the
// routine; anything else (NumPy scalars other than float64, 0-d arrays) takes
// the array path and comes back a float too.
py::object TFormula::Call(py::handle AX, py::handle AY, py::handle AZ, py::handle AOut, py::handle AThreads) {
  const unsigned threads = BatchThreads(AThreads);
  auto isNumber = [](py::handle AValue) { return PyFloat_Check(AValue.ptr()) || PyLong_Check(AValue.ptr()); };
  if (AOut.is_none() && isNumber(AX) && isNumber(AY) && isNumber(AZ)) {
    double x = py::float_(py::reinterpret_borrow<py::object>(AX));
    double y = py::float_(py::reinterpret_borrow<py::object>(AY));
    double z = py::float_(py::reinterpret_borrow<py::object>(AZ));
    return py::float_(FEvaluator->Evaluate3D(x, y, z));
  }
  py::array result = EvaluateArrays(AX, AY, AZ, AOut, threads);
  if (AOut.is_none() && result.ndim() == 0) return py::float_(*static_cast<const double*>(result.data()));
  return result;
}

// Arrays broadcast against each other (and against out's shape) as a ufunc's
// arguments do; a single value goes into its cell instead of an array. The
// batch runs without the GIL.
py::array TFormula::EvaluateArrays(py::handle AX, py::handle AY, py::handle AZ, py::handle AOut,
                                   unsigned AThreads) {
  py::module_ numpy = py::module_::import("numpy");
  const char* names[3] = {"x", "y", "z"};
  RefuseMasked(AX, "x"), RefuseMasked(AY, "y"), RefuseMasked(AZ, "z"), RefuseMasked(AOut, "out");
  TDoubles inputs[3] = {TDoubles::ensure(AX), TDoubles::ensure(AY), TDoubles::ensure(AZ)};
  for (int i = 0; i < 3; ++i)
    if (!inputs[i]) throw py::type_error(std::string(names[i]) + " must be a number or an array of numbers");

  py::array out;
  py::tuple shape;
  if (AOut.is_none()) {
    shape = numpy.attr("broadcast_shapes")(ShapeOf(inputs[0]), ShapeOf(inputs[1]), ShapeOf(inputs[2]));
    out = NewArray(shape);
  } else {
    if (!py::isinstance<py::array>(AOut)) throw py::type_error("out must be a NumPy array");
    out = py::reinterpret_borrow<py::array>(AOut);
    if (!out.dtype().equal(py::dtype::of<double>())) throw py::type_error("out must be an array of float64");
    if (!out.writeable()) throw py::value_error("out is read-only");
    shape = ShapeOf(out);
    py::tuple full = numpy.attr("broadcast_shapes")(ShapeOf(inputs[0]), ShapeOf(inputs[1]), ShapeOf(inputs[2]), shape);
    if (!full.equal(shape))
      throw py::value_error("out has shape " + std::string(py::str(shape)) + " but the arguments broadcast to " +
                            std::string(py::str(full)));
  }
  // Where out is not one contiguous block, the results go through a new array.
  const bool direct = (out.flags() & py::array::c_style) != 0;
  py::array results = direct ? out : NewArray(shape);

  TArgument arguments[3];
  for (int i = 0; i < 3; ++i) {
    py::array array = inputs[i];
    if (array.size() == 1) {
      arguments[i].Value = *static_cast<const double*>(array.data());
      continue;
    }
    // Broadcast to the full shape; an input that overlaps the results other
    // than element for element is copied first.
    if (!ShapeOf(array).equal(shape) || (Overlap(array, results) && array.data() != results.data()))
      array = numpy.attr("broadcast_to")(array, shape).attr("copy")();
    arguments[i].Array = array;
    arguments[i].Data = static_cast<const double*>(array.data());
  }

  const auto count = static_cast<std::size_t>(results.size());
  auto* data = static_cast<double*>(results.mutable_data());
  // Ctrl-C: Python runs its signal handlers only on the main thread, between
  // bytecodes, so a batch started there looks for a pending signal between
  // its chunks and, when a handler raises, stops with out written in part.
  // That takes the GIL, which another busy Python thread may hold for up to
  // its switch interval: hence at most every CheckInterval.
  py::module_ threading = py::module_::import("threading");
  TBatchCheck check;
  if (threading.attr("get_ident")().equal(threading.attr("main_thread")().attr("ident")))
    check = [last = std::chrono::steady_clock::now()]() mutable {
      const auto now = std::chrono::steady_clock::now();
      if (now - last < CheckInterval) return;
      last = now;
      py::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    };
  {
    py::gil_scoped_release release;
    // A single value goes into this thread's cell, which the batch reads (and
    // puts back, if this is a Python host function's nested evaluation).
    const TSavedCells saved = TSavedCells::Take();
    if (!arguments[0].Data) _x = arguments[0].Value;
    if (!arguments[1].Data) _y = arguments[1].Value;
    if (!arguments[2].Data) _z = arguments[2].Value;
    try {
      FEvaluator->EvaluateBatch(arguments[0].Data, arguments[1].Data, arguments[2].Data, data, count, AThreads, check);
    } catch (...) {
      saved.Restore();
      throw;
    }
    saved.Restore();
  }
  if (!direct) numpy.attr("copyto")(out, results);
  return out;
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
    memory), or None for the library's default (for the extended language,
    "portable", the model that compiles it so far).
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
           [](py::handle ASelf, py::handle AX, py::handle AY, py::handle AZ, py::handle AOut, py::handle AThreads) {
             return Live(ASelf).Call(AX, AY, AZ, AOut, AThreads);
           },
           py::arg("x") = 0.0, py::arg("y") = 0.0, py::arg("z") = 0.0, py::kw_only(),
           py::arg("out") = py::none(), py::arg("threads") = 0,
           R"(Evaluates the formula.

With numbers for x, y and z (positional in that order) the result is a float.
Arrays, and anything NumPy converts to float64, broadcast against each other
as a ufunc's arguments do and give a new float64 array, or fill ``out`` (a
float64 array of the broadcast shape) and return it. ``threads`` is the
number of threads of an array evaluation: 1 the calling thread, 0 (the
default) one per hardware thread for arrays of more than one chunk of 16384
points, the calling thread for smaller ones; a larger count than there are
hardware threads counts as that many. The results are the same on any
number, bit for bit. A
formula that calls Python host functions runs on the calling thread.
Ctrl-C (any signal whose handler raises) stops an array evaluation on the
main thread between chunks of points (looking every 50 ms), with ``out``
then written in part.
Masked arrays are refused: a formula cannot honour their mask.
)")
      .def_property_readonly(
          "text", [](py::handle ASelf) { return Live(ASelf).Text(); }, "The formula text.")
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
