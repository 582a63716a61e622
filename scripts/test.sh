#!/usr/bin/env bash
# The test command: installs what is missing, builds Quill for x86-64, for
# i386 (whose tests run under qemu-i386 where the kernel cannot run 32-bit
# programs), and with Debian's cross compilers for aarch64 and riscv64 (their
# tests under qemu-aarch64, in the native and the portable model, and under
# qemu-riscv64, in the portable model), and runs
# every test of each; then builds x86-64 once more with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test there too; then the tests
# that use threads under ThreadSanitizer; last, the Python
# package's tests against the x86-64 build. Fails if anything fails, a
# sanitizer report included.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

# The cross compilers; oneTBB for parallel batches; pkg-config and xmllint
# for the tests of the installed package and of the command's SVG; the Python
# package's build and tests (Debian's python3 and its packages).
"$root/scripts/install-deps.sh" g++-aarch64-linux-gnu g++-riscv64-linux-gnu libtbb-dev pkg-config libxml2-utils \
  python3-dev pybind11-dev python3-numpy python3-pytest python3-dask python3-distributed python3-mypy \
  python3-pandas python3-xarray python3-numexpr

configure_and_build() {
  local name=$1
  shift
  cmake -S "$root" -B "$root/build/$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_WERROR=ON "$@"
  cmake --build "$root/build/$name" -j "$jobs"
}

configure_and_build x86_64 -DQUILL_BUILD_PYTHON=ON
configure_and_build i386 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386.cmake"
configure_and_build aarch64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64.cmake"
configure_and_build riscv64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/riscv64.cmake"
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# The extension module would need the sanitizers' runtime preloaded into Python.
configure_and_build asan -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="$sanitizers" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" -DCMAKE_SHARED_LINKER_FLAGS="$sanitizers" -DQUILL_BUILD_PYTHON=OFF

# ThreadSanitizer: the library and the two test programs that use threads
# (a few minutes). It sees the library's own C++ around the routines (the
# cells, the per-thread running state, the batch routine written once, the
# chunks of a batch on oneTBB's threads); the generated code is invisible to it.
tsan="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S "$root" -B "$root/build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_WERROR=ON \
  -DCMAKE_C_FLAGS="$tsan" -DCMAKE_CXX_FLAGS="$tsan" -DCMAKE_EXE_LINKER_FLAGS="$tsan" \
  -DCMAKE_SHARED_LINKER_FLAGS="$tsan" -DQUILL_BUILD_PYTHON=OFF -DQUILL_BUILD_TOOLS=OFF
cmake --build "$root/build/tsan" -j "$jobs" --target evaluator_ThreadsTest packages_QuillDlopenTest quill_shared

status=0
export ASAN_OPTIONS=detect_leaks=1:strict_init_order=1:check_initialization_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp
for name in x86_64 i386 aarch64 riscv64 asan; do
  echo "== Tests: $name"
  (cd "$root/build/$name" && ctest --output-on-failure -j "$jobs" --timeout 900) || status=1
done
echo "== Tests: tsan"
export TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/tsan.supp"
for model in x87 native; do
  QUILL_CODE_MODEL=$model "$root/build/tsan/tests/evaluator_ThreadsTest" --gtest_brief=1 || status=1
done
"$root/build/tsan/tests/packages_QuillDlopenTest" "$root/build/tsan/libquill.so" || status=1
echo "== Tests: python"
PYTHONPATH="$root/build/x86_64/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/python" || status=1
exit $status
