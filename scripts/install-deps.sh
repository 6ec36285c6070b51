#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark.
# Idempotent: when everything is present it only runs dpkg-query once.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang libclang-rt-14-dev
  libsqlite3-dev sqlite3
  nlohmann-json3-dev
  libicu-dev
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  procps hyperfine
  # desktop app: window, embedded assets, updater, cloud client, secret storage
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev libegl-dev
  libsodium-dev libcurl4-openssl-dev libsecret-1-dev libsimdjson-dev
  zlib1g-dev
  # tests of the app and the cloud: a display, the window's driver, a browser,
  # a private Secret Service, signed updates, a stand-in HTTP service
  xvfb xauth webkit2gtk-driver chromium
  dbus gnome-keyring minisign libcpp-httplib-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js may come from another source (with npm bundled); take Debian's only when none is there.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Usage benchmark: ccusage, the report Claude Code users already run, pinned by the
# lockfile in bench/ccusage. Only the benchmark needs it, so a failure warns and goes on.
ccusage_dir="$(cd "$(dirname "$0")/.." && pwd)/bench/ccusage"
if ! cmp -s "$ccusage_dir/package-lock.json" "$ccusage_dir/node_modules/.installed-lock.json"; then
  if (cd "$ccusage_dir" && npm ci --no-audit --no-fund --loglevel=error) &&
     cp "$ccusage_dir/package-lock.json" "$ccusage_dir/node_modules/.installed-lock.json"; then
    :
  else
    echo "warning: could not install ccusage for the usage benchmark" >&2
  fi
fi

# MCP SDK client test driver: the official MCP TypeScript SDK, pinned by the lockfile in
# tests/mcp-sdk. The test suite needs it, so a failure stops the script.
sdk_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/mcp-sdk"
if ! cmp -s "$sdk_dir/package-lock.json" "$sdk_dir/node_modules/.installed-lock.json"; then
  (cd "$sdk_dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$sdk_dir/package-lock.json" "$sdk_dir/node_modules/.installed-lock.json"
fi

# The Claude Code CLI that checks and loads the app's plugin in the integration tests,
# pinned by the lockfile in tests/claude-cli. The test suite needs it, so a failure stops the script.
cli_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/claude-cli"
if ! cmp -s "$cli_dir/package-lock.json" "$cli_dir/node_modules/.installed-lock.json"; then
  (cd "$cli_dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$cli_dir/package-lock.json" "$cli_dir/node_modules/.installed-lock.json"
fi

# The web interface's browser tests: playwright-core, pinned by the lockfile in tests/web,
# drives Debian's chromium. The test suite needs it, so a failure stops the script.
webtest_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/web"
if ! cmp -s "$webtest_dir/package-lock.json" "$webtest_dir/node_modules/.installed-lock.json"; then
  (cd "$webtest_dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$webtest_dir/package-lock.json" "$webtest_dir/node_modules/.installed-lock.json"
fi

# The web interface's bundler and libraries (esbuild, Preact, htm), pinned by the
# lockfile in app/web. Building noverra-app needs them, so a failure stops the script.
web_dir="$(cd "$(dirname "$0")/.." && pwd)/app/web"
if ! cmp -s "$web_dir/package-lock.json" "$web_dir/node_modules/.installed-lock.json"; then
  (cd "$web_dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$web_dir/package-lock.json" "$web_dir/node_modules/.installed-lock.json"
fi
