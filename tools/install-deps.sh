#!/usr/bin/env bash
# Brings every build, test and run-time dependency onto a Debian 12 machine.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

debian_packages=(
  cmake make ninja-build g++ clang libclang-rt-14-dev pkg-config
  clang-format-14  # the sources' layout check of make test
  libboost-dev libboost-system-dev libabsl-dev
  libfmt-dev libspdlog-dev
  libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev libssl-dev libc-ares-dev
  libzstd-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3  # the traffic generator, the first run's replay tool and the soak run
  ca-certificates npm
  dump1090-mutability socat  # test peers: a decoder reading the raw server, and its relay
  chromium  # the web pages' test browser, driven headless over its DevTools pipe
  openssl iproute2 util-linux faketime libfaketime  # the soak run (make soak)
)

missing=()
for pkg in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    # npm may come from the Node.js distribution rather than Debian
    if [ "$pkg" = npm ] && command -v npm >/dev/null 2>&1; then
      continue
    fi
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  # The receiver decoder is only a test peer: its service must never start on its own.
  echo "dump1090-mutability dump1090-mutability/auto-start boolean false" |
    "${sudo_cmd[@]}" debconf-set-selections
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web interface serves jQuery; it comes pinned from the npm registry.
jquery_pkg="$here/node_modules/jquery/package.json"
wanted=$(sed -n 's/.*"jquery": *"\([^"]*\)".*/\1/p' "$here/package.json")
if [ ! -f "$jquery_pkg" ] || ! grep -q "\"version\": *\"$wanted\"" "$jquery_pkg"; then
  echo "install-deps: installing jquery $wanted"
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi
