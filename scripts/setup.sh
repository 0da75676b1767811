#!/usr/bin/env bash
# From a fresh Debian machine to a running demo: installs what is missing, builds what
# users run (the Windows release tree without its test programs, and the host's tools
# in build/release), and lists simulated cards with merloxctl. scripts/test.sh builds
# the rest.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh release
echo "== build/release/merloxctl --simulate list"
build/release/merloxctl --simulate list
