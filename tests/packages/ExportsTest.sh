#!/usr/bin/env bash
# The shared library's interface: its soname carries the version, it exports
# the C interface and the public classes and nothing of the code generator,
# the number conversion, the text files, the test hooks or the standard
# library, and it has no unique symbols (which would keep it loaded after
# dlclose).
# Arguments: the library file, the expected soname version.
set -euo pipefail
library=$1
soversion=$2
status=0
fail() { echo "FAILED: $*" >&2; status=1; }

soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libquill.so.$soversion" ] || fail "soname is \"$soname\", expected libquill.so.$soversion"

symbols=$(nm -D --defined-only "$library" | c++filt | sed 's/^[0-9a-f]* [A-Za-z] //; s/@.*//')

required=(
  quill_create quill_free quill_set_formula quill_compile quill_evaluate3d quill_add_function
  quill_error_message quill_error_position quill_evaluate_batch quill_evaluate_columns quill_set_code_model quill_code_model
  'quill::TQuillEvaluator::IsName(std::basic_string_view<char, std::char_traits<char> >)'
  'quill::TQuillEvaluator::Compile()' 'quill::TQuillEvaluator::EvaluateSlow(int, double, double, double)'
  'quill::Register()' 'quill::QuillEvaluatorInitialization()' 'quill::QuillEvaluatorFinalization()'
  'quill::ReadComponent(std::basic_string_view<char, std::char_traits<char> >, quill::TComponent*)'
  'typeinfo for quill::ESyntaxError' 'quill::_x'
)
for name in "${required[@]}"; do
  grep -qxF -- "$name" <<<"$symbols" || fail "not exported: $name"
done

# Every export belongs to the interface: the C functions, the version node,
# or a name in namespace quill; and none of the private parts.
while IFS= read -r name; do
  case "$name" in
    quill_* | QUILL_* | quill::* | "typeinfo for quill::"* | "typeinfo name for quill::"* | "vtable for quill::"*) ;;
    *) fail "exported outside the interface: $name" ;;
  esac
done <<<"$symbols"
# The test hooks (the code arena's fault injection and counters) are for the
# tests, which link the static library.
for private in TEmitter FloatPower TextToFloat TTextFile Builtins TUnitLifetime TCodeArena FailNthCall StartNewChunk; do
  grep -q -- "$private" <<<"$symbols" && fail "private part exported: $(grep -- "$private" <<<"$symbols" | head -1)"
done

if readelf --dyn-syms -W "$library" | grep -q UNIQUE; then
  fail "unique symbols: $(readelf --dyn-syms -W "$library" | grep UNIQUE | head -3)"
fi

[ $status -eq 0 ] && echo "exports: $(wc -l <<<"$symbols") symbols, all in the interface"
exit $status
