#!/usr/bin/env bash
# Installs the Debian packages the builds and tests need, if any is missing.
# Safe to run again: it does nothing when everything is present.
set -euo pipefail

#   scripts/install-deps.sh release   what scripts/setup.sh needs: the compilers and what
#                                     builds what users run (the demo)
#   scripts/install-deps.sh           that, and what the test suite runs (scripts/test.sh)
what=${1:-tests}

# What builds the release trees: the compilers, the header-only libraries, the packagers.
packages=(cmake ninja-build g++ mingw-w64)
# GoogleTest's sources: every tree's build files add them, though only the suite's
# targets build them.
packages+=(googletest)
# llvm-dlltool makes MERLOX.lib; Python runs the generators of the export table.
packages+=(llvm python3)
# merloxctl: command lines with CLI11, JSON with nlohmann-json (header-only, both builds).
packages+=(libcli11-dev nlohmann-json3-dev)
# merloxd: its configuration with toml++ (header-only).
packages+=(libtomlplusplus-dev)
# merloxd's HTTP endpoint: Boost.Beast over Boost.Asio (header-only, both builds).
packages+=(libboost-dev)
# The Windows installer (MERLOX-<version>-x64.msi): wixl builds it, msibuild (msitools)
# adds what wixl cannot write.
packages+=(wixl msitools)
# The Python wheels (python3-build with the hatchling backend, offline).
packages+=(python3-build python3-hatchling)
# The .NET packages: Mono's mcs compiles the assembly, Debian's nuget packs it.
packages+=(mono-mcs nuget)

if [ "$what" = tests ]; then
  # clang-format, as every change is formatted; Wine runs the Windows tests.
  packages+=(clang-format wine64)
  # The bindings' tests: Debian's pytest and Mono, the venv the tests install the wheel
  # into, and mypy for the type hints.
  packages+=(python3-pytest mono-runtime python3-venv mypy)
  # merloxd's monitoring, tested with the real parts: a Prometheus (which brings
  # promtool) scraping it, the status page in headless Chromium, the shipped alerts
  # through a real Alertmanager.
  packages+=(prometheus chromium prometheus-alertmanager)
  # The performance benchmark (scripts/bench.sh): Google Benchmark, valgrind and strace
  # for its instruction and system-call counts.
  packages+=(libbenchmark-dev valgrind strace)
  # The fuzzers: clang and its runtime libraries (libFuzzer, ASan).
  packages+=(clang-14 libclang-rt-14-dev)
elif [ "$what" != release ]; then
  echo "usage: scripts/install-deps.sh [release]" >&2
  exit 2
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q </dev/null
# With the recommended packages, as the suite is tested: Wine in particular relies on
# several of them.
$sudo apt-get install -y -q "${missing[@]}" </dev/null
