#!/usr/bin/env bash
# Quill inside a parent project through add_subdirectory: the parent's build
# type stays as the parent set it (or unset), Quill's tests and Python module
# stay off and register nothing, and the parent can link both libraries.
# Configures only: the libraries themselves are the main build's to compile.
# Arguments: source dir, scratch dir, toolchain file (may be empty).
set -euo pipefail
source=$1 scratch=$2 toolchain=$3
status=0
fail() { echo "FAILED: $*" >&2; status=1; }

rm -rf "$scratch"
mkdir -p "$scratch/parent"
cat >"$scratch/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.21)
project(Parent LANGUAGES C CXX)
enable_testing()
add_subdirectory("$source" quill)
add_executable(host "$source/examples/host.cpp")
target_link_libraries(host PRIVATE Quill::quill)
add_executable(host_static "$source/examples/host.cpp")
target_link_libraries(host_static PRIVATE Quill::quill_static)
CMAKE

toolchain_args=()
[ -n "$toolchain" ] && toolchain_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
# Reads one entry of a configured build's cache.
cached() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }

# The parent's build type, set or not, is what the cache holds afterwards.
for type in Debug ""; do
  build=$scratch/build-${type:-none}
  cmake -S "$scratch/parent" -B "$build" -DCMAKE_BUILD_TYPE="$type" "${toolchain_args[@]}" >"$build.log" 2>&1 ||
    { cat "$build.log" >&2; exit 1; }
  [ "$(cached "$build" CMAKE_BUILD_TYPE)" = "$type" ] ||
    fail "build type \"$type\" became \"$(cached "$build" CMAKE_BUILD_TYPE)\""
  for option in QUILL_BUILD_TESTS QUILL_BUILD_PYTHON; do
    [ "$(cached "$build" $option)" = OFF ] || fail "$option is \"$(cached "$build" $option)\" (build type \"$type\")"
  done
  tests=$(cd "$build" && ctest -N | sed -n 's/^Total Tests: //p')
  [ "$tests" = 0 ] || fail "the parent has $tests tests of Quill's"
done

[ $status -eq 0 ] && echo "add_subdirectory: the parent's settings kept"
exit $status
