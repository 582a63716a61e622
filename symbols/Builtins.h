// The built-in functions: one row each, and every fact about a built-in in its
// row. The registry registers them in row order; the parser knows them by
// name; the back end takes the x87 template, and the native model the C
// library function (its vector form is the function of the same name in the
// vector math library, _ZGVdN4v_sin for sin).
//
// The table is a macro that each user expands with the columns it needs, so
// the opcode enum, the registry's rows, the x87 templates and the library
// calls cannot drift apart. The template column is written in the x87
// emitter's terms (backend/x87/CodeGen.cpp); `none` in the library column means
// the native model computes the built-in in line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

//  id       name      opcode arity x87 template                                          library reciprocal
#define QUILL_BUILTINS(_)                                                                                        \
  _(Sin,    "SIN",    200, 1, EmitReduced(Fsin),                                            sin,   false)          \
  _(Cos,    "COS",    201, 1, EmitReduced(Fcos),                                            cos,   false)          \
  _(Tg,     "TG",     202, 1, (EmitReduced(Fptan), Emit(FstpSt0)),                          tan,   false)          \
  _(Ctg,    "CTG",    203, 1, (EmitReduced(Fptan), Emit(FdivrP)),                           tan,   true)           \
  _(Sec,    "SEC",    204, 1, (EmitReduced(Fcos), Emit(Fld1), Emit(FdivrP)),                cos,   true)           \
  _(Cosec,  "COSEC",  205, 1, (EmitReduced(Fsin), Emit(Fld1), Emit(FdivrP)),                sin,   true)           \
  _(Arcsin, "ARCSIN", 207, 1, EmitAll({FstSt1, FmulSt0St0, Fld1, FsubrP, Fsqrt, Fpatan}),   asin,  false)          \
  _(Arccos, "ARCCOS", 208, 1, EmitAll({FstSt1, FmulSt0St0, Fld1, FsubrP, Fsqrt, FxchSt1, Fpatan}), acos, false)    \
  _(Arctg,  "ARCTG",  206, 1, EmitAll({Fld1, Fpatan}),                                      atan,  false)          \
  _(Exp,    "EXP",    224, 1, EmitExp(),                                                    exp,   false)          \
  _(Sqrt,   "SQRT",   217, 1, Emit(Fsqrt),                                                  none,  false)          \
  _(Ln,     "LN",     214, 1, EmitAll({Fldln2, FxchSt1, Fyl2x}),                            log,   false)          \
  _(Log10,  "LOG10",  215, 1, EmitAll({Fldlg2, FxchSt1, Fyl2x}),                            log10, false)          \
  _(Log2,   "LOG2",   216, 1, EmitAll({Fld1, FxchSt1, Fyl2x}),                              log2,  false)          \
  _(Neg,    "NEG",    199, 1, Emit(Fchs),                                                   none,  false)          \
  _(Abs,    "ABS",    209, 1, Emit(Fabs),                                                   none,  false)          \
  _(Pi,     "PI",     222, 0, Emit(Fldpi),                                                  none,  false)          \
  _(Sum,    "SUM",    225, 2, Emit(FaddP),                                                  none,  false)

// The built-ins of the extended language (quill/Language.h), in the same
// columns. "!" is the operator's row: no formula can write it as a name. The
// two-argument ones are computed by the walk's operations (backend/Walker.h);
// IF and CLIP never stand in a command list: the parser writes IF as the
// condition commands and CLIP as MAX and MIN. MIN and MAX take two or more
// arguments, which the parser writes as pairs. The x87 templates of pow,
// hypot, sinh, cosh and tanh call the C library (backend/x87/LibraryEntries.h).
//  id       name      opcode arity x87 template                                 library reciprocal
#define QUILL_EXTENDED_BUILTINS(_)                                                                               \
  _(Not,    "!",      226, 1, (EmitIsZero(), EmitTruth(JeShort)),               LogicalNot, false)           \
  _(Floor,  "FLOOR",  227, 1, EmitFloor(),                                       floor,      false)           \
  _(Ceil,   "CEIL",   228, 1, (Emit(Fchs), EmitFloor(), Emit(Fchs)),             ceil,       false)           \
  _(Trunc,  "TRUNC",  229, 1, (EmitAll({FldSt0, Fabs}), EmitFloor(), EmitSignOfSecond()), trunc, false)     \
  _(Round,  "ROUND",  230, 1, EmitRound(),                                       round,      false)           \
  _(Sinh,   "SINH",   231, 1, CallEntry(&LibraryEntry<std::sinh>, 1),            sinh,       false)           \
  _(Cosh,   "COSH",   232, 1, CallEntry(&LibraryEntry<std::cosh>, 1),            cosh,       false)           \
  _(Tanh,   "TANH",   233, 1, CallEntry(&LibraryEntry<std::tanh>, 1),            tanh,       false)           \
  _(Exp2,   "EXP2",   234, 1, EmitExp(false),                                    exp2,       false)           \
  _(Min,    "MIN",    235, 2, EmitKeepFirst(false),                              none,       false)           \
  _(Max,    "MAX",    236, 2, EmitKeepFirst(true),                               none,       false)           \
  _(Atan2,  "ATAN2",  237, 2, EmitAll({FxchSt1, Fpatan}),                        none,       false)           \
  _(Pow,    "POW",    238, 2, CallEntry(&LibraryEntry2<std::pow>, 2),            none,       false)           \
  _(Hypot,  "HYPOT",  239, 2, CallEntry(&LibraryEntry2<std::hypot>, 2),          none,       false)           \
  _(Clip,   "CLIP",   240, 3, Unsupported(),                                     none,       false)           \
  _(If,     "IF",     241, 3, Unsupported(),                                     none,       false)

// The other names of built-ins at the extended level, as NumPy and C write them.
#define QUILL_BUILTIN_ALIASES(_) \
  _("TAN", fnTg) _("LOG", fnLn) _("ARCTAN", fnArctg) _("ATAN", fnArctg) _("ASIN", fnArcsin) _("ACOS", fnArccos) \
  _("ARCTAN2", fnAtan2)

namespace quill {

// The opcodes of the built-ins: fnSin, fnCos...
enum TBuiltinCode : std::int32_t {
#define QUILL_BUILTIN_ENUM(Id, Name, Code, Arity, X87, Library, Reciprocal) fn##Id = Code,
  QUILL_BUILTINS(QUILL_BUILTIN_ENUM) QUILL_EXTENDED_BUILTINS(QUILL_BUILTIN_ENUM)
#undef QUILL_BUILTIN_ENUM
};

// A built-in as the registry registers it.
struct TBuiltin {
  const char* Name;         // upper case, as registered
  std::int32_t Code;        // opcode
  std::uint8_t ParamCount;  // arguments
};

inline constexpr TBuiltin Builtins[] = {
#define QUILL_BUILTIN_ROW(Id, Name, Code, Arity, X87, Library, Reciprocal) {Name, fn##Id, Arity},
    QUILL_BUILTINS(QUILL_BUILTIN_ROW)
};

// The number of built-ins, each registered under its name.
inline constexpr std::size_t BuiltinCount = std::size(Builtins);

// The built-ins of the extended language, known by name at that level only.
inline constexpr TBuiltin ExtendedBuiltins[] = {
    QUILL_EXTENDED_BUILTINS(QUILL_BUILTIN_ROW)
#undef QUILL_BUILTIN_ROW
};
inline constexpr std::size_t ExtendedBuiltinCount = std::size(ExtendedBuiltins);

// An alias: another name of a built-in at the extended level.
struct TBuiltinAlias {
  const char* Name;   // upper case
  std::int32_t Code;  // the built-in it names
};
inline constexpr TBuiltinAlias BuiltinAliases[] = {
#define QUILL_BUILTIN_ALIAS_ROW(Name, Code) {Name, Code},
    QUILL_BUILTIN_ALIASES(QUILL_BUILTIN_ALIAS_ROW)
#undef QUILL_BUILTIN_ALIAS_ROW
};

constexpr std::int32_t FirstBuiltinCode = 199;  // the opcodes of the standard level lie in 199..225
constexpr std::int32_t LastBuiltinCode = 225;
constexpr std::int32_t LastExtendedCode = 241;  // those of the extended level in 226..241

// The row index of each opcode from FirstBuiltinCode on, -1 for none: the
// code generator looks up every function entry, so the lookup is one load.
// The extended rows follow the standard ones.
struct TBuiltinIndex {
  std::int8_t Row[LastExtendedCode - FirstBuiltinCode + 1];
};
constexpr TBuiltinIndex MakeBuiltinIndex() {
  TBuiltinIndex index{};
  for (auto& row : index.Row) row = -1;
  for (std::size_t i = 0; i < BuiltinCount; ++i)
    index.Row[Builtins[i].Code - FirstBuiltinCode] = static_cast<std::int8_t>(i);
  for (std::size_t i = 0; i < ExtendedBuiltinCount; ++i)
    index.Row[ExtendedBuiltins[i].Code - FirstBuiltinCode] = static_cast<std::int8_t>(BuiltinCount + i);
  return index;
}
inline constexpr TBuiltinIndex BuiltinIndex = MakeBuiltinIndex();

// The row of the built-in with that opcode, of either level, or null.
constexpr const TBuiltin* FindBuiltin(std::int64_t ACode) noexcept {
  if (ACode < FirstBuiltinCode || ACode > LastExtendedCode) return nullptr;
  const int row = BuiltinIndex.Row[ACode - FirstBuiltinCode];
  if (row < 0) return nullptr;
  return static_cast<std::size_t>(row) < BuiltinCount ? &Builtins[row] : &ExtendedBuiltins[static_cast<std::size_t>(row) - BuiltinCount];
}

// Whether an opcode is a built-in of the extended level alone.
constexpr bool IsExtendedBuiltin(std::int64_t ACode) noexcept {
  return ACode > LastBuiltinCode && FindBuiltin(ACode) != nullptr;
}

// The opcodes lie in the range, each once.
constexpr bool BuiltinCodesAreDistinct() {
  for (std::size_t i = 0; i < BuiltinCount; ++i) {
    if (Builtins[i].Code < FirstBuiltinCode || Builtins[i].Code > LastBuiltinCode) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (Builtins[j].Code == Builtins[i].Code) return false;
  }
  return true;
}

static_assert(BuiltinCount == 18, "eighteen built-ins");
static_assert(BuiltinCodesAreDistinct(), "each opcode once, within 199..225");

// The extended opcodes lie above the standard ones, each once.
constexpr bool ExtendedCodesAreDistinct() {
  for (std::size_t i = 0; i < ExtendedBuiltinCount; ++i) {
    if (ExtendedBuiltins[i].Code <= LastBuiltinCode || ExtendedBuiltins[i].Code > LastExtendedCode) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (ExtendedBuiltins[j].Code == ExtendedBuiltins[i].Code) return false;
  }
  return true;
}
static_assert(ExtendedCodesAreDistinct(), "each extended opcode once, within 226..241");

}  // namespace quill
