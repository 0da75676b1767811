#!/usr/bin/env bash
# Configures and builds the trees; each tree's configuration is here and nowhere else.
#
#   scripts/build.sh release   what users run: the Windows release tree's DLLs, programs,
#                              release zip, installer (MSI), Python wheel and NuGet package, without its
#                              test programs; and build/release, the host's merloxctl,
#                              merloxsim, merloxd and libmerlox.so (simulated cards), with
#                              the Linux wheel and the development NuGet package over it
#   scripts/build.sh tests     what the suite needs: the sanitizer trees, every target of
#                              build/windows (its Wine test programs), build/host's
#                              bindings, benchmarks and monitoring programs, the fuzzers
#   scripts/build.sh           both
#
# A tree is configured the first time only; after that ninja reconfigures it itself
# when the build files change. MERLOX_JOBS sets ninja's parallelism (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${MERLOX_JOBS:-$(nproc)}

# The options of each tree.
tree_options() {
  case $1 in
    build/host-asan) echo -DMERLOX_SANITIZER=address ;;
    build/host-tsan) echo -DMERLOX_SANITIZER=thread ;;
    build/windows)
      echo -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release ;;
    # Without sanitizers: libmerlox.so for the language bindings and their tests, and
    # the performance benchmark, so that the suite keeps it compiling and gives it one
    # quick smoke run (scripts/bench.sh measures in its own Release tree).
    build/host) echo -DMERLOX_SANITIZER=none -DMERLOX_BENCHMARKS=ON ;;
    # The host tools users run on Linux (the demo, merloxsim serve): optimised, no
    # sanitizer, the simulator linked in.
    build/release) echo -DMERLOX_SANITIZER=none -DCMAKE_BUILD_TYPE=Release -DMERLOX_TESTS=OFF ;;
    # The fuzzers (a hostile card; what merloxd reads from others) and the clang build
    # of the library with its thread-safety analysis: libFuzzer comes with clang.
    build/fuzz)
      echo -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
        -DMERLOX_SANITIZER=address -DMERLOX_FUZZ=ON ;;
    *)
      echo "build.sh: no tree $1" >&2
      return 1
      ;;
  esac
}

configure() {
  local dir=$1 options
  options=$(tree_options "$dir")
  # Debug unless the tree's options say otherwise (a later -D wins).
  # shellcheck disable=SC2086 # the options are words without spaces
  [ -f "$dir/build.ninja" ] ||
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug $options >/dev/null
}

# Configures the tree if needed, then builds the given targets (all without any).
build() {
  local dir=$1
  shift
  configure "$dir"
  ninja -C "$dir" -j "$jobs" "$@"
}

# Of the given targets, those the tree defines: the NuGet package only exists where
# Mono's mcs and nuget were found.
defined_targets() {
  local dir=$1 target
  shift
  for target in "$@"; do
    ninja -C "$dir" -t query "$target" >/dev/null 2>&1 && echo "$target"
  done
}

# Everything the release zip installs, the installer, and the wheel and the NuGet package.
windows_release_targets=(MERLOX MERLOXSIM merloxctl merloxd merloxsim merlox_msvc_import_library
                         merloxsim_msvc_import_library msi python_wheel csharp_package)

build_release() {
  echo "== building build/windows: MERLOX.dll, MERLOXSIM.dll, the programs, the installer (MERLOX-<version>-x64.msi), the wheel and the NuGet package"
  configure build/windows
  mapfile -t targets < <(defined_targets build/windows "${windows_release_targets[@]}")
  build build/windows "${targets[@]}"
  # cpack itself, not `ninja package`: that target first builds all, test programs
  # included. cpack installs what is built, and fails on anything missing.
  echo "== packing the release zip (build/windows/MERLOX-<version>-win64.zip)"
  (cd build/windows && cpack --config CPackConfig.cmake >/dev/null)

  echo "== building build/release: merloxctl, merloxsim, merloxd, libmerlox.so, the Linux wheel and the development NuGet package"
  configure build/release
  # A tree configured before it left the test suite's tests out.
  cmake build/release -DMERLOX_TESTS=OFF >/dev/null
  mapfile -t targets < <(defined_targets build/release python_wheel csharp_package)
  build build/release merloxctl merloxsim merloxd merlox_shared "${targets[@]}"
}

build_tests() {
  local dir
  for dir in build/host-asan build/host-tsan build/windows; do
    echo "== building $dir"
    build "$dir"
  done
  echo "== building build/host (the bindings' shared library, the benchmarks, the programs the monitoring tests run)"
  configure build/host
  # Trees configured before the benchmarks were part of build/host get them too.
  cmake build/host -DMERLOX_BENCHMARKS=ON >/dev/null
  build build/host bindings merlox_bench merloxd_metrics_bench merloxd merloxsim merloxctl
  echo "== building build/fuzz (the fuzzers, with clang)"
  build build/fuzz
}

[ $# -gt 0 ] || set -- release tests
for what in "$@"; do
  case $what in
    release) build_release ;;
    tests) build_tests ;;
    *)
      echo "usage: scripts/build.sh [release] [tests]" >&2
      exit 2
      ;;
  esac
done
