#!/usr/bin/env bash
# From a fresh Debian machine to a running demo: installs what is missing of what the
# demo needs (scripts/test.sh installs what the suite needs besides), builds what users
# run (the Windows release tree without its test programs; the host's tools, the Linux
# wheel and the development NuGet package in build/release), and lists simulated cards
# with merloxctl. scripts/test.sh builds the rest.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh release
scripts/build.sh release
echo "== build/release/merloxctl --simulate list"
build/release/merloxctl --simulate list
echo "== built for Windows: build/windows/MERLOX-*-x64.msi, build/windows/MERLOX-*-win64.zip," \
  "build/windows/wheels/*.whl, build/windows/nuget/*.nupkg"
echo "== built for Linux (simulated cards): build/release/merloxctl, merloxsim, merloxd," \
  "libmerlox.so, build/release/wheels/*.whl, build/release/nuget/*.nupkg"
ls build/release/wheels/*.whl build/release/nuget/*.nupkg 2>/dev/null || true
