#!/usr/bin/env bash
# Installs what is missing, builds, and runs noverra against this user's own
# Claude Code folder and data folder: imports what Claude Code knows (the
# import prints its counts), then lists the projects Noverra now knows.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
echo "\$ noverra import"
build/bin/noverra import
echo "\$ noverra projects"
build/bin/noverra projects
