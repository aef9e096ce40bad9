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
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "bootstrap: installing ${missing[*]}" >&2
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q "${missing[@]}"
