#!/usr/bin/env bash
# The test command: installs what is missing, builds Quill for x86-64, for
# i386 (whose tests run under qemu-i386 where the kernel cannot run 32-bit
# programs), and with Debian's cross compilers for aarch64 and riscv64 (their
# tests under qemu-aarch64 and qemu-riscv64, in the portable model), and runs
# every test of each; then builds x86-64 once more with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test there too; last, the Python
# package's tests against the x86-64 build. Fails if anything fails, a
# sanitizer report included.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

# The cross compilers; the quill command's disassembler for the targets that
# Debian 12 has it for (riscv64 is not one of its architectures: the command
# builds there without it); pkg-config and xmllint for the tests of the
# installed package and of the command's SVG; the Python package's build and
# tests (Debian's python3 and its packages).
"$root/scripts/install-deps.sh" g++-aarch64-linux-gnu g++-riscv64-linux-gnu \
  libcapstone-dev libcapstone-dev:i386 libcapstone-dev:arm64 pkg-config libxml2-utils \
  python3-dev pybind11-dev python3-numpy python3-pytest python3-dask python3-distributed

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

status=0
export ASAN_OPTIONS=detect_leaks=1:strict_init_order=1:check_initialization_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp
for name in x86_64 i386 aarch64 riscv64 asan; do
  echo "== Tests: $name"
  (cd "$root/build/$name" && ctest --output-on-failure -j "$jobs" --timeout 900) || status=1
done
echo "== Tests: python"
PYTHONPATH="$root/build/x86_64/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/python" || status=1
exit $status
