#!/usr/bin/env bash
# The Debian package as a person gets it: built by CPack from this build
# tree, unpacked into a temporary root (dpkg -x), and its programs run from
# there — help, the queue, and `serve` answering with the installed page.
#
#   UPLINKER_BINARY_DIR=build tests/package/package_test.sh
set -euo pipefail
build=$(cd "${UPLINKER_BINARY_DIR:?}" && pwd)
work=$(mktemp -d)
serve=
cleanup() {
  [[ -n "$serve" ]] && kill -KILL "$serve" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/out/uplinker_*.deb)
dpkg-deb -f "$deb" Depends | grep -q "libcurl4" || fail "the package does not name its run-time libraries"
dpkg-deb -x "$deb" "$work/root"
bin=$work/root/usr/bin

"$bin/uplinker" --help | grep -q "Usage: uplinker" || fail "uplinker --help"
"$bin/youtube-auth" --help | grep -q "Usage: youtube-auth" || fail "youtube-auth --help"
for page in uplinker youtube-auth; do
  [[ -s "$work/root/usr/share/man/man1/$page.1" ]] || fail "no man page for $page"
done
unit=$work/root/usr/lib/systemd/user/uplinker.service
grep -qx "ExecStart=/usr/bin/uplinker serve --no-browser" "$unit" || fail "the user unit does not start serve"
grep -qx "Restart=on-failure" "$unit" || fail "the user unit does not restart on failure"

export HOME=$work VU_HOME=$work/home VU_NOTIFY_MACOS=0 VU_NOTIFY_DESKTOP=0 PATH=/usr/bin:/bin
[[ "$("$bin/uplinker" tasks)" == "[]" ]] || fail "tasks on an empty data directory"

# A free port: serve refuses a taken one at once, so another is tried.
for _ in $(seq 1 20); do
  port=$((20000 + RANDOM % 40000))
  "$bin/uplinker" serve --port "$port" --no-browser >"$work/serve.out" 2>&1 &
  serve=$!
  for _ in $(seq 1 100); do
    kill -0 "$serve" 2>/dev/null || break
    # The answer must come from this server, still running afterwards.
    curl -sf --noproxy '*' -o "$work/page.html" "http://127.0.0.1:$port/" && kill -0 "$serve" 2>/dev/null && break 2
    sleep 0.1
  done
  kill -KILL "$serve" 2>/dev/null || true
  wait "$serve" 2>/dev/null || true
  serve=
done
[[ -n "$serve" ]] || fail "serve did not start: $(cat "$work/serve.out")"
grep -q 'name="uplinker-token" content="[A-Za-z0-9_-]\{43\}"' "$work/page.html" || fail "the page has no token"
curl -sf --noproxy '*' -o /dev/null "http://127.0.0.1:$port/static/js/app.js" || fail "the page's scripts are not served"
# The page comes from the installed files, not from a source tree.
rm "$work/root/usr/share/uplinker/static/favicon.svg"
code=$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/static/favicon.svg")
[[ "$code" == 404 ]] || fail "a removed installed file was still served ($code)"
kill -TERM "$serve"
status=0
wait "$serve" || status=$?
serve=
[[ $status == 0 ]] || { cat "$work/serve.out" >&2; fail "serve stopped with $status"; }
echo "package test passed: $(basename "$deb")"
