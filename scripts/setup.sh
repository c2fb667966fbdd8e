#!/usr/bin/env bash
# Installs the Debian packages the installer, its tools and its tests need
# (clang and its runtime for the fuzz targets; nginx with its njs module and
# openssl, rsync and wrk for the web service's tests and benchmark).
# Runs apt-get as root, or through sudo; does nothing when all are present.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    juce-modules-source libcurl4-openssl-dev libsodium-dev libssl-dev libzip-dev
    libcpp-httplib-dev nlohmann-json3-dev libgtest-dev
    xvfb xauth xdotool imagemagick openbox x11-utils
    zip unzip procps util-linux
    clang-14 libclang-rt-14-dev
    nginx-light libnginx-mod-http-js openssl rsync wrk
)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
fi

# nginx comes as a system service on port 80. The tests start their own, in
# the foreground: keep the package from starting the system's (a policy that
# refuses every start, while this script installs, when there is none yet),
# and from starting at boot.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null
    "${as_root[@]}" chmod 755 "$policy"
    trap '"${as_root[@]}" rm -f "$policy"' EXIT
fi

echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
"${as_root[@]}" systemctl disable nginx >/dev/null 2>&1 || true
