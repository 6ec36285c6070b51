#!/usr/bin/env bash
# Installs what is missing, builds, and runs noverra against this user's own
# Claude Code folder and data folder: lists the projects it knows.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
build/bin/noverra projects
