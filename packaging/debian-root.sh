#!/usr/bin/env bash
# The roots of one Debian release, DEBIAN_RELEASE by codename or else this machine's, made by
# mmdebstrap once and cached. `release`: its codename and version; `sources`: the apt sources file
# they read; `path KIND`: the tarball of root KIND: test, cross:ARCH, ci or bare;
# `run KIND DIR CMD…`: CMD as root, ROOT a copy; `sysroot ARCH`: a folder with ARCH's C library of
# the release, for qemu-user's -L.
set -euo pipefail
cd "$(dirname "$0")/.."
die() {
  echo "debian-root: $*" >&2
  exit 1
}
own=$(. /etc/os-release && echo "${VERSION_CODENAME-}")
release=${DEBIAN_RELEASE:-$own}
releases=$(awk '!/^#/ { print $1 }' packaging/releases.txt)
version=$(awk -v release="$release" '!/^#/ && $1 == release { print $2 }' packaging/releases.txt)
[[ -n $version ]] ||
  die "Debian release '$release'$([[ -n ${DEBIAN_RELEASE-} ]] || echo " (this machine's)")" \
    "is not in packaging/releases.txt: set DEBIAN_RELEASE to one of" $releases
build_arch=$(dpkg --print-architecture)
recipe=7 # bumped when a recipe below changes, so that cached roots are remade
read -r -a foreign <<<"$(awk -v build="$build_arch" '!/^#/ && $1 != build { printf "%s ", $1 }' \
  cmake/architectures.txt)"
# Nothing of the caller's environment, whose TMPDIR, for one, the root lacks.
clean_env='env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/build LC_ALL=C.UTF-8'
# with_deps STEP: STEP, as the root is made, installs debian/control's build dependencies from
# /build/deps.
with_deps() {
  hooks=(--customize-hook='mkdir -p "$1/build/deps/debian"'
    --customize-hook='copy-in debian/control debian/changelog /build/deps/debian'
    --customize-hook="$1" --customize-hook='rm -rf "$1/build/deps"')
  inputs=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' debian/control)
}
# The cross root is sbuild's chroot for a cross build to one ARM target, with what sbuild would
# install already there, so that each build installs nothing: a root of every target would fail
# where the mirror lacks one's C library. sbuild brings its own cross resolver, which runs on the
# root's apt solver. The test root has dpkg-dev for autopkgtest, this machine's lists alone, which
# apt reads faster, gzipped for piuparts. The ci root, for CI's steps in the release's container
# (.ci/in-release.sh), has the build dependencies and the tools of packaging/tools.txt that make
# lint and the suite use, and ccache for CI's launcher; bare, minbase alone, is for the README's
# lines.
describe() {
  local arch=${1#cross:} triplet tools
  variant=minbase extension=tar architectures=$build_arch include= hooks=() inputs=
  case $1 in
    cross:?*)
      [[ " ${foreign[*]} " == *" $arch "* ]] ||
        die "no cross root for '$arch': the targets are ${foreign[*]}"
      triplet=$(awk -v arch="$arch" '$1 == arch { print $2 }' cmake/architectures.txt)
      variant=buildd name=cross-$arch architectures=$build_arch,$arch
      include=qemu-user,apt-utils,fakeroot,crossbuild-essential-$arch,libc6-dev:$arch
      # The target's libstdc++-N-dev, as sbuild's libstdc++-dev:ARCH: N, the cross compiler's, is
      # the release's.
      with_deps 'gcc=$(chroot "$1" '"$clean_env $triplet"'-g++ -dumpversion) &&
        chroot "$1" '"$clean_env"' apt-get install -y "libstdc++-$gcc-dev:'"$arch"'" &&
        chroot "$1" '"$clean_env"' apt-get build-dep -y -a '"$arch"' -P cross /build/deps'
      ;;
    test) name=test variant=apt extension=tar.gz include=dpkg-dev ;;
    ci)
      tools=$(awk '!/^#/ && $1 ~ /^(man-db|git|clang|clang-tidy|clang-format|valgrind)$/ {
        printf ",%s", $1 }' packaging/tools.txt)
      name=ci include=ccache$tools
      with_deps 'chroot "$1" '"$clean_env"' apt-get build-dep -y /build/deps'
      ;;
    bare) name=bare ;;
    *) die "no root of kind '$1': the kinds are cross:ARCH, test, ci and bare" ;;
  esac
}
cache_dir=${XDG_CACHE_HOME:-$HOME/.cache}/cpu-monitor
# The release's sources are this machine's with each suite of a known release swapped for the same
# suite of this one (OLD-updates to NEW-updates), URIs, components and keys kept. Made
# anew, and the mirror asked whether it serves the release, when this machine's change.
find_sources() {
  local machine content uri fetched
  local files='/etc/apt/sources.list.d/debian.sources /etc/apt/sources.list.d/*.sources'
  files+=' /etc/apt/sources.list'
  for machine in ${CPU_MONITOR_APT_SOURCES:-$files}; do
    [[ -s $machine ]] && break
  done
  [[ -s $machine ]] || die "no apt sources for Debian in ${CPU_MONITOR_APT_SOURCES:-$files};" \
    "set CPU_MONITOR_APT_SOURCES to a sources file"
  content=$(awk -v to="$release" -v from="$releases $own" '
    BEGIN { split(from, names, " "); for (i in names) known[names[i]] }
    function swap(suite, base) {
      base = suite
      sub(/[-\/].*/, "", base)
      return base in known ? to substr(suite, length(base) + 1) : suite
    }
    tolower($1) == "suites:" { for (i = 2; i <= NF; ++i) $i = swap($i) }
    # One-line style: deb [OPTIONS] URI SUITE COMPONENT...
    /^deb(-src)?[ \t]/ {
      for (i = 2; i <= NF && $i ~ /^\[/; ++i) while ($i !~ /\]$/ && i < NF) ++i
      $(i + 1) = swap($(i + 1))
    }
    { print }' "$machine")
  # mmdebstrap and apt tell the two styles apart by the file's extension.
  sources=$cache_dir/debian$version-apt/${machine##*/}
  [[ $content != "$(cat "$sources" 2>/dev/null)" ]] || return 0
  uri=$(awk -v release="$release" '
    function stanza() { if (suite && uri != "" && found == "") found = uri; suite = 0; uri = "" }
    /^[ \t]*$/ { stanza() }
    tolower($1) == "uris:" { uri = $2 }
    tolower($1) == "suites:" { for (i = 2; i <= NF; ++i) suite = suite || $i == release }
    /^deb[ \t]/ {
      for (i = 2; i <= NF && $i ~ /^\[/; ++i) while ($i !~ /\]$/ && i < NF) ++i
      if ($(i + 1) == release && found == "") found = $i
    }
    END { stanza(); print found }' <<<"$content")
  [[ -n $uri ]] || die "$machine names no suite of a release of packaging/releases.txt to swap" \
    "for $release: set CPU_MONITOR_APT_SOURCES to a sources file that does"
  { mkdir -p "$cache_dir" && fetched=$(mktemp "$cache_dir/InRelease.XXXXXX"); } 2>/dev/null ||
    die "cannot write $cache_dir, where the roots are kept:" \
      "set XDG_CACHE_HOME to a folder of your own"
  /usr/lib/apt/apt-helper -o APT::Sandbox::User="$(id -un)" download-file \
    "${uri%/}/dists/$release/InRelease" "$fetched" >/dev/null 2>&1 || { rm -f -- "$fetched" &&
    die "the mirror $uri does not serve Debian $release ($version):" \
      "it has no dists/$release/InRelease"; }
  printf '%s\n' "$content" >"$fetched"
  chmod 0644 "$fetched"
  mkdir -p "${sources%/*}"
  mv -- "$fetched" "$sources"
}

make_root() {
  local mode=root partial=$cache_dir/debian$version-$name.partial.$$.$extension
  # Root's mmdebstrap works on a tmpfs, in namespaces that its mounts and processes end with, so
  # that a make killed leaves nothing in TMPDIR; a user's makes a user namespace of its own.
  local box=(unshare --mount --propagation private --pid --fork --kill-child sh -c
    'mount -t tmpfs cpu-monitor-make "$0" && TMPDIR=$0 exec "$@"' "$cache_dir/tmp")
  command -v mmdebstrap >/dev/null || die "mmdebstrap is missing: apt-get install mmdebstrap"
  ((EUID == 0)) || mode=unshare box=()
  echo "debian-root: making the Debian $version ($release) $name root ($architectures), once," \
    "in $2; it fetches the packages that apt's 'Need to get' lines below count"
  trap "rm -f -- $(printf '%q' "$partial")" EXIT
  trap 'exit 1' INT TERM HUP
  mkdir -p "$cache_dir/tmp"
  rm -f -- "$cache_dir/debian$version-$name.partial."* # of a make that was killed
  # The main suite alone: libc6 of every architecture must have one version, which the security and
  # updates suites do not always give. No device nodes, which a user namespace cannot make.
  "${box[@]}" mmdebstrap --verbose --mode="$mode" --variant="$variant" \
    --architectures="$architectures" ${include:+--include="$include"} \
    --setup-hook='mkdir -p "$1/etc/apt/preferences.d" &&
      printf "Package: *\nPin: release n=%s\nPin-Priority: -1\n\n" \
      '"$release-security $release-updates"' >"$1/etc/apt/preferences.d/main-suite-only"' \
    "${hooks[@]}" --customize-hook='rm -f "$1/etc/resolv.conf" "$1/etc/hostname"' \
    --skip=output/dev "$release" "$partial" "$sources" </dev/null ||
    die "mmdebstrap cannot make the Debian $version $name root; its output is above"
  rm -rf -- "$cache_dir/debian$version-$name-"????????????????.{"$extension",sysroot}
  mv -- "$partial" "$2"
}
ensure_root() {
  local key tarball lock
  describe "$1"
  key=$(echo "$recipe $release $name $variant $architectures $include ${hooks[*]} $inputs" &&
    cat "$sources")
  tarball=$cache_dir/debian$version-$name-$(sha256sum <<<"$key" | cut -c1-16).$extension
  # Builds side by side (make -j) that miss the root make it once.
  { mkdir -p "$cache_dir" && exec {lock}>"$cache_dir/lock.debian$version-$name"; } 2>/dev/null ||
    die "cannot write $cache_dir, where the roots are kept:" \
      "set XDG_CACHE_HOME to a folder of your own"
  flock "$lock"
  [[ -f $tarball ]] || make_root "$1" "$tarball" >&2
  echo "$tarball"
}
# The target's loader and libraries as the cross root has them, where a program of the release finds
# them on the target: this machine's cross libraries may be of an older release.
ensure_sysroot() {
  local tarball sysroot triplet
  tarball=$(ensure_root "cross:$1")
  sysroot=${tarball%.tar}.sysroot
  triplet=$(awk -v arch="$1" '$1 == arch { print $2 }' cmake/architectures.txt)
  if [[ ! -d $sysroot ]]; then
    rm -rf -- "$sysroot.partial"
    mkdir -p "$sysroot.partial"
    tar -x --no-same-owner -f "$tarball" -C "$sysroot.partial" --wildcards \
      ./lib './usr/lib/ld-*' "./usr/lib/$triplet"
    mv -- "$sysroot.partial" "$sysroot"
  fi
  echo "$sysroot"
}
# A user is root of a user namespace mapping that user alone, whose copy's files are all its own;
# root's copy keeps the root's owners. Its /proc gives the sandbox the PIDs it knows. When the first
# process ends, or unshare is killed, the kernel ends the rest, and the copy goes with the mounts.
run_in_root() {
  local tarball owners=--numeric-owner
  local namespaces=(--mount --propagation private --pid --fork --kill-child --mount-proc)
  tarball=$(ensure_root "$1")
  mkdir -p "$2/root"
  ((EUID == 0)) || namespaces=(--user --map-root-user "${namespaces[@]}") owners=--no-same-owner
  ROOT=$(cd "$2/root" && pwd)
  export ROOT
  exec unshare "${namespaces[@]}" bash -euc '
    mount -t tmpfs -o mode=0755 cpu-monitor-root "$ROOT"
    tar -x "$1" -f "$0" -C "$ROOT"
    mount -t proc proc "$ROOT/proc"
    mkdir -p "$ROOT/dev"
    mount --rbind /dev "$ROOT/dev"
    mount --rbind /sys "$ROOT/sys"
    exec "${@:2}"' "$tarball" "$owners" "${@:3}"
}

case ${1-} in
  release) echo "$release $version" ;;
  sources) find_sources && echo "$sources" ;;
  path) find_sources && ensure_root "$2" ;;
  run) find_sources && run_in_root "${@:2}" ;;
  sysroot) find_sources && ensure_sysroot "$2" ;;
  *) die "usage: debian-root.sh release | sources | path KIND | run KIND DIR COMMAND... |" \
    "sysroot ARCH" ;;
esac
