#!/usr/bin/env bash
# The installed package as a user meets it: "cmake --install" into a scratch
# prefix; the example built against it with find_package, once with the shared
# and once with the static library, and run; the example and the C test built
# with the flags that pkg-config gives (the compiler's default standard, the
# .pc file's own) and run; the versions of the header, the library, the CMake
# package and the .pc file agree; the installed quill command run.
# The example and the C test get the build's own flags (a sanitizer build's
# library needs its runtime in the programs that load it).
# Arguments: build dir, source dir, scratch dir, library dir (relative to the
# prefix), C compiler, C flags, C++ flags, program linker flags, toolchain file
# (may be empty), emulator command (may be empty; words separated by blanks),
# C++ compiler.
set -euo pipefail
build=$1 source=$2 scratch=$3 libdir=$4 cc=$5 cflags=$6 cxxflags=$7 ldflags=$8 toolchain=$9 emulator=${10} cxx=${11}
prefix=$scratch/prefix

# Runs a program of the build's target, under the emulator where there is one.
read -r -a emulator_words <<<"$emulator"
run() { "${emulator_words[@]}" "$@"; }
step() { echo "== $*"; }

rm -rf "$scratch"
mkdir -p "$scratch"
step "install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"
for file in include/quill/QuillEvaluator.h include/quill/quill.h include/quill/Register.h include/quill/QuillVersion.h \
            "$libdir/libquill.a" "$libdir/libquill.so" "$libdir/cmake/Quill/QuillConfig.cmake" \
            "$libdir/cmake/Quill/QuillConfigVersion.cmake" "$libdir/pkgconfig/quill.pc" "$libdir/pkgconfig/quill-c.pc" \
            bin/quill; do
  [ -e "$prefix/$file" ] || { echo "not installed: $file" >&2; exit 1; }
done
# The public headers and nothing else: include/quill/ holds just what the
# source tree's include/quill/ holds, and the version header.
installed=$(cd "$prefix/include" && find . -type f | sort)
expected=$( (cd "$source/include" && find ./quill -type f -name '*.h'; echo ./quill/QuillVersion.h) | sort)
[ "$installed" = "$expected" ] || { printf 'installed headers differ:\n%s\n' "$(diff <(echo "$expected") <(echo "$installed"))" >&2; exit 1; }
# Each compiles on its own with the include root <prefix>/include alone.
for header in "$prefix"/include/quill/*.h; do
  name=quill/$(basename "$header")
  if [ "$name" = quill/quill.h ]; then
    echo "#include <$name>" | "$cc" -x c -std=c99 -fsyntax-only -I"$prefix/include" - ||
      { echo "$name does not compile alone as C" >&2; exit 1; }
  fi
  echo "#include <$name>" | "$cxx" -x c++ -std=c++20 -fsyntax-only -I"$prefix/include" - ||
    { echo "$name does not compile alone" >&2; exit 1; }
done

toolchain_args=()
[ -n "$toolchain" ] && toolchain_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
for kind in shared static; do
  static=OFF
  [ "$kind" = static ] && static=ON
  step "example, $kind library"
  cmake -S "$source/examples" -B "$scratch/example-$kind" -DCMAKE_PREFIX_PATH="$prefix" \
        -DQUILL_EXAMPLE_STATIC=$static -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
        "${toolchain_args[@]}" >"$scratch/example-$kind.log"
  cmake --build "$scratch/example-$kind" >>"$scratch/example-$kind.log"
  run "$scratch/example-$kind/host" >"$scratch/example-$kind.out"
  tail -n 1 "$scratch/example-$kind.out"
done
# The shared build really loads libquill.so, the static one does not.
readelf -d "$scratch/example-shared/host" | grep -q 'NEEDED.*libquill\.so' || { echo "shared example does not need libquill.so" >&2; exit 1; }
! readelf -d "$scratch/example-static/host" | grep -q 'NEEDED.*libquill' || { echo "static example needs libquill" >&2; exit 1; }

export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
step "example through pkg-config"
read -r -a pc_cxxflags <<<"$(pkg-config --cflags quill)"
read -r -a pc_libs <<<"$(pkg-config --libs quill)"
read -r -a cxx_flags <<<"$cxxflags $ldflags"
"$cxx" "${cxx_flags[@]}" "${pc_cxxflags[@]}" "$source/examples/host.cpp" "${pc_libs[@]}" \
       -Wl,-rpath,"$prefix/$libdir" -o "$scratch/example-pkg-config"
run "$scratch/example-pkg-config" | tail -n 1

step "C test through pkg-config"
read -r -a pc_cflags <<<"$(pkg-config --cflags quill-c)"
read -r -a pc_libs <<<"$(pkg-config --libs quill-c)"
read -r -a c_flags <<<"$cflags $ldflags"
"$cc" "${c_flags[@]}" "${pc_cflags[@]}" "$source/tests/packages/QuillCTest.c" "${pc_libs[@]}" \
      -Wl,-rpath,"$prefix/$libdir" -o "$scratch/c-test"
run "$scratch/c-test"

step "versions"
# The C test compared the library's version with the header's; the package
# files must say the same.
version=$(sed -n 's/^#define QUILL_VERSION_STRING "\(.*\)"$/\1/p' "$prefix/include/quill/QuillVersion.h")
[ -n "$version" ] || { echo "QuillVersion.h has no QUILL_VERSION_STRING" >&2; exit 1; }
for module in quill quill-c; do
  [ "$(pkg-config --modversion $module)" = "$version" ] || { echo "$module.pc is not version $version" >&2; exit 1; }
done
grep -qF "set(PACKAGE_VERSION \"$version\")" "$prefix/$libdir/cmake/Quill/QuillConfigVersion.cmake" ||
  { echo "the CMake package is not version $version" >&2; exit 1; }

step "installed quill command"
value=$(run "$prefix/bin/quill" '2^10 + x' 0.5)
[ "$value" = "1024.5" ] || { echo "quill printed \"$value\"" >&2; exit 1; }
echo "installed package: ok"
