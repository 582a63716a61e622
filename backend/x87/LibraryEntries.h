// The C library functions that some x87 templates call (pow, hypot, sinh,
// cosh, tanh: their special values and their accuracy are the library's), as
// entries with the convention of the generated code's calls, the one
// FloatPower has: on i386 the host functions' (the arguments on the
// processor stack in formula order, removed by the entry, the result in
// ST0), on x86-64 the C convention.
#pragma once

namespace quill {

#if defined(__i386__)
// Under stdcall the first parameter lies at the lowest address: the
// arguments, pushed in formula order, come in reversed. The volatile store
// rounds the result to double before it is loaded into ST0.
template <double (*AFunction)(double)>
double __attribute__((stdcall, force_align_arg_pointer)) LibraryEntry(double AValue) noexcept {
  volatile double result = AFunction(AValue);
  return result;
}
template <double (*AFunction)(double, double)>
double __attribute__((stdcall, force_align_arg_pointer)) LibraryEntry2(double ASecond, double AFirst) noexcept {
  volatile double result = AFunction(AFirst, ASecond);
  return result;
}
#else
template <double (*AFunction)(double)>
double LibraryEntry(double AValue) noexcept {
  return AFunction(AValue);
}
template <double (*AFunction)(double, double)>
double LibraryEntry2(double AFirst, double ASecond) noexcept {
  return AFunction(AFirst, ASecond);
}
#endif

}  // namespace quill
