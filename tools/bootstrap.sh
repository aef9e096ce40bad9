#!/usr/bin/env bash
# Installs the Debian packages that building and testing the project need.
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev
  libcli11-dev libyaml-cpp-dev libhowardhinnant-date-dev libutf8proc-dev
  libssl-dev openssl ca-certificates tzdata libboost-stacktrace-dev
  libgtest-dev libgmock-dev
  curl  # the upload benchmark's baseline
  sqlite3  # tests read the database as a person would, beside the programs
  chromium chromium-driver
  fonts-wqy-zenhei  # Chinese text in the browser tests' screenshots
  clang-14 libclang-rt-14-dev  # libFuzzer and its sanitizers (tools/fuzz)
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} > 0)); then
  echo "bootstrap: installing ${missing[*]}" >&2
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q "${missing[@]}"
fi

# The browser tests' driver, exactly as locked; Debian's Chromium is the
# browser, so nothing may download one.
page_tests="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/page"
if [[ ! -e "$page_tests/node_modules/.package-lock.json" ||
      "$page_tests/package-lock.json" -nt "$page_tests/node_modules/.package-lock.json" ]]; then
  echo "bootstrap: installing the browser tests' npm packages" >&2
  (cd "$page_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
