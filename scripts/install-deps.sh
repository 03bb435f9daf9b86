#!/usr/bin/env bash
# Installs every Debian package that building and testing the agent needs.
# Idempotent and quiet: when everything is present it does not call apt-get at all.
set -euo pipefail

packages=(
  build-essential cmake make pkg-config git ca-certificates
  libcurl4-openssl-dev libssl-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev zlib1g-dev
  openssl util-linux procps python3 nghttp2-server
  clang-16 libclang-rt-16-dev
  # the Debian package and its tests: dpkg-shlibdeps and dpkg-gencontrol, lintian, the systemd
  # tools the maintainer scripts use (systemctl offline, systemd-analyze verify)
  dpkg-dev lintian systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
