#!/bin/bash
# bench/web_service_benchmark.sh [BUILD_DIR]
#
# The update service as a maker would choose it: the development service
# (`ondrel-release serve`, which signs every feed on request and streams each
# package itself) against Debian's nginx serving a published release tree
# with the shipped site, one after the other in one run, measured with wrk:
#   - release checks per second at 1, 50 and 500 connections,
#   - MB/s for 20 parallel downloads of one Free package (20 MiB),
#   - the 99th percentile latency of each.
# Both run on loopback, as root in a network namespace of their own (so the
# ports meet nothing), otherwise on the host's loopback. nginx runs a worker
# per core with the per-client connection limit lifted, since every wrk
# connection comes from one address; the development service keeps its limit
# of 8 per address and closes the others unanswered (wrk counts them as
# socket errors, under Failed). wrk shares the cores with the service it
# measures.
# Prints one table (Markdown) on standard output.
set -euo pipefail

if [ "$(id -u)" -eq 0 ] && [ -z "${ONDREL_BENCH_NAMESPACE:-}" ]; then
    exec env ONDREL_BENCH_NAMESPACE=1 unshare --net --mount --propagation private \
        sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$source_dir/build}" && pwd)
tool=$build_dir/bin/ondrel-release
secret=$source_dir/tests/fixtures/development-release-key.secret
seconds=${ONDREL_BENCH_SECONDS:-8}
serve_port=47871 nginx_port=47872

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# One Free package for macOS, made 20 MiB larger with bytes deflate cannot shrink.
mkdir -p "$work/releases" "$work/nginx"
"$tool" sample --edition Free --version 1.4.0 --platform macos-universal --output "$work/samples" >/dev/null
bundle="$work/samples/VST3/Maravel Free.vst3"
head -c $((20 * 1024 * 1024)) /dev/urandom > "$bundle/Contents/Resources/Sounds.bin"
"$tool" seal "$bundle" >/dev/null
"$tool" pack --edition Free --version 1.4.0 --platform macos-universal --bundles "$work/samples" --output "$work/releases" >/dev/null
"$tool" publish --releases "$work/releases" --secret "$secret" --out "$work/tree" >/dev/null

"$tool" serve --port $serve_port --secret "$secret" --releases "$work/releases" > "$work/serve.log" &
pids+=($!)
"$source_dir/tests/deploy/nginx-on-loopback.sh" "$work/nginx" "$work/tree" $nginx_port --benchmark &
pids+=($!)

# Both are ready once they answer.
for port in $serve_port $nginx_port; do
    for _ in $(seq 300); do
        curl -s -o /dev/null "http://127.0.0.1:$port/" && break
        sleep 0.1
    done
done

cat > "$work/check.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["User-Agent"] = "Ondrel-Installer/0.1.1"
wrk.body = '{\n  "product": "maravel-free",\n  "platform": "macos-universal"\n}'
LUA

# Runs wrk and prints one table row from its report.
measure() {
    local what=$1 port=$2 connections=$3 path=$4 script=${5:-}
    local threads=$((connections < 2 ? 1 : 2))
    local report
    report=$(wrk --latency --timeout 10s -t$threads -c"$connections" -d"${seconds}s" ${script:+-s "$script"} "http://127.0.0.1:$port$path" 2>&1)
    local rate transfer p99 failed
    rate=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$report")
    transfer=$(awk '/^Transfer\/sec:/ {
        value = $2 + 0; unit = $2; sub(/^[0-9.]+/, "", unit)
        scale["B"] = 1 / 1048576; scale["KB"] = 1 / 1024; scale["MB"] = 1; scale["GB"] = 1024
        printf "%.1f", value * scale[unit] }' <<<"$report")
    p99=$(awk '$1 == "99%" { print $2 }' <<<"$report")
    failed=$(awk '/Non-2xx/ { n += $NF } /Socket errors/ { gsub(",", ""); n += $4 + $6 + $8 + $10 } END { print n + 0 }' <<<"$report")
    echo "| $what | $connections | $rate | $transfer | $p99 | $failed |"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "| Measure | Connections | Requests/s | MB/s | 99% latency | Failed |"
echo "|---|---|---|---|---|---|"
for server in serve nginx; do
    port=$serve_port
    [ $server = nginx ] && port=$nginx_port
    for connections in 1 50 500; do
        measure "$server: release check" $port $connections /api/maravel/updates "$work/check.lua"
    done
    measure "$server: Free download" $port 20 "/api/download/maravel-free?platform=mac"
done

echo
echo "Load average (1, 5, 15 min) before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg), on $(nproc) cores; $seconds s per row."
