#!/usr/bin/env bash
# Installs the Debian packages the agent needs. Idempotent and quiet: when everything is present
# it does not call apt-get at all.
#
#   install-deps.sh build   what building the agent and the development server and running the demo
#                           need (make build, make demo, make deb)
#   install-deps.sh         that and what the tests, benchmarks and fuzzing need (make test)
set -euo pipefail

build_packages=(
  build-essential cmake make pkg-config git ca-certificates
  libcurl4-openssl-dev libssl-dev libsodium-dev libcpp-httplib-dev zlib1g-dev
  util-linux python3
  # the demo's private network (ip link set lo up) and its throw-away CA
  iproute2 openssl
  # the Debian package: dpkg-shlibdeps, dpkg-gencontrol
  dpkg-dev
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl procps nghttp2-server
  # the web server in front of the development server in make bench (scripts/bench-nginx.sh)
  nginx
  # the Unicode data the checked-in case-folding and printable-character tables are made from
  unicode-data
  # the format check of the C++ sources
  clang-format
  # a real parser of the Prometheus text format, for the metrics file the agent writes
  python3-prometheus-client
  clang-16 libclang-rt-16-dev
  # the package's tests: lintian, the systemd tools the maintainer scripts use (systemctl offline,
  # systemd-analyze verify), systemd-nspawn to boot a container with a real systemd
  lintian systemd systemd-container
  # make bench-desktop (a booted bookworm) and make bench-fleet (a server down: nft in a network
  # name space of its own)
  nftables iproute2
)

packages=("${build_packages[@]}")
case "${1:-test}" in
  build) ;;
  test) packages+=("${test_packages[@]}") ;;
  *) echo "usage: install-deps.sh [build|test]" >&2; exit 2 ;;
esac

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
