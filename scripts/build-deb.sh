#!/usr/bin/env bash
# Usage: build-deb.sh BUILD_DIR [OUTPUT_DIR]
# Builds velm-health-agent_VERSION_ARCH.deb from the files in packaging/ and an agent binary built
# for it in BUILD_DIR/deb-hardened with the distribution's build flags and all of its hardening
# (dpkg-buildflags with hardening=+all: stack protector, fortified C library calls, full RELRO with
# immediate binding, position-independent executable), into OUTPUT_DIR (default BUILD_DIR), and
# prints its path. The version comes from packaging/changelog and must be the one the binary
# reports; Depends lists the packages of the shared libraries the binary links; the binary is
# stripped.
set -euo pipefail

die() { echo "build-deb: $*" >&2; exit 1; }

[[ $# -ge 1 && $# -le 2 ]] || die "usage: build-deb.sh BUILD_DIR [OUTPUT_DIR]"
repo=$(cd "$(dirname "$0")/.." && pwd)
pkgdir=$repo/packaging
build=$(cd "$1" && pwd)
out=$(mkdir -p "${2:-$build}" && cd "${2:-$build}" && pwd)
for tool in cmake dpkg-buildflags dpkg-deb dpkg-shlibdeps dpkg-gencontrol dpkg-parsechangelog strip \
  gzip flock; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done

# The packaged binary: its own build tree, so the development build keeps its flags (and may be a
# sanitizer build). CMake takes no CPPFLAGS, so they go with the compiler flags. Two package builds
# from the same BUILD_DIR (the packaging tests) take turns.
hardened=$build/deb-hardened
buildflag() { (cd "$repo" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"); }
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
mkdir -p "$hardened"
(
  flock 9
  log=$hardened/build.log
  { cmake -S "$repo" -B "$hardened" -DCMAKE_BUILD_TYPE=None -DVELM_TESTS=OFF "${launcher[@]}" \
    -DCMAKE_CXX_FLAGS="$(buildflag CXXFLAGS) $(buildflag CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(buildflag LDFLAGS)" &&
    cmake --build "$hardened" --target velm-health-agent -j "$(nproc)"; } >"$log" 2>&1 ||
    die "building the agent in $hardened failed: $(tail -n 30 "$log")"
) 9>"$build/.deb-hardened.lock"
binary=$hardened/cmd/velm-health-agent/velm-health-agent
[[ -x $binary ]] || die "no agent binary at $binary"

name=velm-health-agent
version=$(dpkg-parsechangelog -l "$pkgdir/changelog" -SVersion)
reported=$("$binary" version) || die "$binary version failed"
[[ $reported == "$version" ]] ||
  die "packaging/changelog says $version but the binary reports $reported"
arch=$(dpkg --print-architecture)
# Every file in the package gets the changelog's date, so the same inputs give the same package.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$pkgdir/changelog" -STimestamp)
export SOURCE_DATE_EPOCH

work=$(mktemp -d "${TMPDIR:-/tmp}/velm-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
umask 022

# The files, with the modes they get on the machine (owner root:root through --root-owner-group).
install -D -m 0755 "$binary" "$root/usr/bin/$name"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/$name"
install -D -m 0644 "$pkgdir/$name.service" "$root/lib/systemd/system/$name.service"
install -D -m 0755 "$pkgdir/wait-idle" "$root/usr/libexec/$name/wait-idle"
install -D -m 0644 "$pkgdir/agent.json.example" "$root/usr/share/doc/$name/examples/agent.json"
install -D -m 0644 "$pkgdir/copyright" "$root/usr/share/doc/$name/copyright"
install -D -m 0644 "$pkgdir/changelog" "$root/usr/share/doc/$name/changelog"
gzip -9n "$root/usr/share/doc/$name/changelog"
install -D -m 0644 "$pkgdir/$name.8" "$root/usr/share/man/man8/$name.8"
gzip -9n "$root/usr/share/man/man8/$name.8"
install -D -m 0644 "$pkgdir/$name.json.5" "$root/usr/share/man/man5/$name.json.5"
gzip -9n "$root/usr/share/man/man5/$name.json.5"
install -D -m 0644 "$pkgdir/lintian-overrides" "$root/usr/share/lintian/overrides/$name"
install -d -m 0700 "$root/var/lib/velm-corvane"
install -d -m 0755 "$root/DEBIAN"
for script in postinst prerm postrm; do
  install -m 0755 "$pkgdir/$script" "$root/DEBIAN/$script"
done
find "$root" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$root/DEBIAN/md5sums"

# dpkg-shlibdeps and dpkg-gencontrol expect a source tree with debian/control and debian/changelog.
mkdir -p "$work/src/debian"
cp "$pkgdir/control" "$work/src/debian/control"
cp "$pkgdir/changelog" "$work/src/debian/changelog"
(
  cd "$work/src"
  dpkg-shlibdeps -Tdebian/substvars "$root/usr/bin/$name"
  dpkg-gencontrol -p"$name" -P"$root" -Tdebian/substvars -DArchitecture="$arch"
)

deb=$out/${name}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
