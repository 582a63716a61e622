// Adapters that let a host register an ordinary C++ function or a lambda with
// captures as a formula function. Generated code calls every host function
// the same way, through its entry's Address field, with the target's host
// convention; for a C++ callable that address is a small thunk that hands the
// callable's object to a typed invoker (backend/Thunk.h). On i386 the fastcall
// invoker takes the doubles from the stack, last formula argument first.
// The portable model needs no thunk: it calls the callable directly, with its
// arguments in an array. Where no thunk can be made (a target without
// generated code, or a process that refuses executable memory) the entry's
// Address stays null, and only the portable model can call it.
//
// An exception thrown by the callable does not unwind through generated code
// (the i386 routines have no unwind information): the invoker keeps it,
// returns NaN so that the routine runs to its end, and the evaluator rethrows
// it to its caller. On x86-64 and AArch64 a function registered by address
// may throw through the routine, whose chunk of the code arena has unwind
// information.
//
// A thread that ends inside the callable (pthread_exit, or pthread_cancel at a
// cancellation point) unwinds with a forced unwind, which may not be caught:
// the invoker lets it through, and it leaves the routine as a raw function's
// exception does (on i386, where the routines have no unwind information, the
// system ends the thread at the routine's frame instead). So the invokers are
// not noexcept: only that forced unwind (or another language's exception,
// which could not be kept either) ever leaves them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>


namespace quill {

class TCodeBlock;

// The exception a host callable raised during the current evaluation, if any.
// One per thread: an evaluation runs entirely on its caller's thread.
std::exception_ptr& PendingHostException() noexcept;

// Rethrows and clears the pending exception, if there is one.
void RethrowPendingHostException();

// A host callable and the thunk through which generated code reaches it.
class THostClosure {
public:
  THostClosure();
  THostClosure(const THostClosure&) = delete;
  THostClosure& operator=(const THostClosure&) = delete;
  virtual ~THostClosure();

  // What the entry's Address holds: the thunk, or null without one.
  void* Entry() const noexcept;
  // Calls the callable with its arguments in AArgs, as the portable model does.
  static double CallWithArray(const void* AClosure, const double* AArgs) {
    const auto* closure = static_cast<const THostClosure*>(AClosure);
    return closure->FCallWithArray(closure, AArgs);
  }

protected:
  using TArrayInvoker = double (*)(const THostClosure* AClosure, const double* AArgs);
  // Writes the thunk that loads AClosure and jumps to AInvoker, where the
  // target has generated code and the system gives executable memory.
  void MakeThunk(const void* AClosure, const void* AInvoker);
  TArrayInvoker FCallWithArray = nullptr;

private:
  std::unique_ptr<TCodeBlock> FThunk;  // in the code arena; null: no thunk
};

// The number of double arguments of a callable, found from its call operator.
template <class T>
struct TCallableTraits : TCallableTraits<decltype(&std::decay_t<T>::operator())> {};
template <class R, class... A>
struct TCallableTraits<R (*)(A...)> {
  static constexpr std::size_t Arity = sizeof...(A);
  static constexpr bool TakesDoubles = (std::is_convertible_v<double, A> && ...) && std::is_convertible_v<R, double>;
};
template <class R, class... A>
struct TCallableTraits<R (*)(A...) noexcept> : TCallableTraits<R (*)(A...)> {};
template <class R, class... A>
struct TCallableTraits<R(A...)> : TCallableTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct TCallableTraits<R (C::*)(A...)> : TCallableTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct TCallableTraits<R (C::*)(A...) const> : TCallableTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct TCallableTraits<R (C::*)(A...) noexcept> : TCallableTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct TCallableTraits<R (C::*)(A...) const noexcept> : TCallableTraits<R (*)(A...)> {};

// Any double, to expand a pack of N of them.
template <std::size_t>
using TDoubleAt = double;

#if defined(__i386__)
#define QUILL_HOST_INVOKER __attribute__((fastcall, force_align_arg_pointer))
#else
#define QUILL_HOST_INVOKER
#endif

// The closure of one callable of N arguments.
template <class TFunction, std::size_t N>
class TClosureOf final : public THostClosure {
public:
  explicit TClosureOf(TFunction AFunction) : FFunction(std::move(AFunction)) {
    FCallWithArray = &Invoke<std::make_index_sequence<N>>::CallWithArray;
    MakeThunk(this, reinterpret_cast<const void*>(&Invoke<std::make_index_sequence<N>>::Call));
  }

private:
  template <class TIndexes>
  struct Invoke;
  template <std::size_t... I>
  struct Invoke<std::index_sequence<I...>> {
#if defined(__i386__)
    // The arguments arrive last first: the first formula argument lies at the
    // highest address.
    static double QUILL_HOST_INVOKER Call(TClosureOf* AClosure, TDoubleAt<I>... AArgs) {
      const double args[N + 1] = {AArgs..., 0.0};
      return Guarded(AClosure, args[N - 1 - I]...);
    }
#else
    static double Call(TClosureOf* AClosure, TDoubleAt<I>... AArgs) { return Guarded(AClosure, AArgs...); }
#endif
    static double CallWithArray(const THostClosure* AClosure, const double* AArgs) {
      (void)AArgs;  // unused without arguments
      return Guarded(const_cast<TClosureOf*>(static_cast<const TClosureOf*>(AClosure)), AArgs[I]...);
    }
  };

  // Calls the callable and keeps what it throws, but a thread's end. The
  // forced unwind is no C++ object, so there is none to keep: it is known by
  // that (catching it by its type would bind a reference to no object).
  template <class... TArgs>
  static double Guarded(TClosureOf* AClosure, TArgs... AArgs) {
    try {
      return static_cast<double>(AClosure->FFunction(AArgs...));
    } catch (...) {
      std::exception_ptr thrown = std::current_exception();
      if (!thrown) throw;
      std::exception_ptr& pending = PendingHostException();
      if (!pending) pending = std::move(thrown);
      return std::nan("");
    }
  }

  TFunction FFunction;
};

}  // namespace quill
