#!/usr/bin/env bash
# CI's steps of more than one command: `steps.sh NAME ARGS` runs the function NAME in the checkout,
# with CI_CHECKOUT, CI_SCRATCH (in /tmp) and CI_OUTSIDE from .ci/run.
# awkward, as_user, installs, chroot, leaky: the clones, .ci/CMakeLists.txt
# shellcheck disable=SC2154
set -euo pipefail -o errtrace
shopt -s inherit_errexit
trap 'echo "steps.sh: status $?: $BASH_COMMAND" >&2' ERR
cd "$CI_CHECKOUT"
expected=$(cat tests/staged-readings.txt)
nobody_cache=/var/cache/cpu-monitor-ci/ccache-nobody # its compilers' results, kept
fail() { echo "$*" >&2 && return 1; }
same() { [[ $2 == "$3" ]] || fail "$1 printed:"$'\n'"$2"; }
# refuses PATTERN COMMAND...: COMMAND fails, saying what PATTERN matches.
refuses() {
  local said
  ! said=$("${@:2}" 2>&1) || fail "$said"$'\n'"passed: ${*:2}"
  grep -q -- "$1" <<<"$said" || fail "$said"$'\n'"did not say '$1': ${*:2}"
}

# A fresh clone of the checkout, with its uncommitted changes.
clone_to() {
  mkdir -p "$(dirname "$1")"
  git clone --quiet --no-hardlinks "$CI_CHECKOUT" "$1"
  git diff HEAD | git -C "$1" apply --allow-empty
  [[ ${2-} != nobody ]] || { chown -R 65534:65534 "$(dirname "$1")" &&
    install -d -o 65534 -g 65534 "$nobody_cache"; }
}
as_nobody() {
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    env -u XDG_CACHE_HOME HOME="${nobody_home:-$as_user}" CCACHE_DIR="$nobody_cache" "$@"
}
export nobody_cache && export -f as_nobody
# As nobody, with a /tmp of its own mounted noexec.
nobody_noexec_tmp() {
  unshare --mount --propagation private bash -c \
    'mount -t tmpfs -o noexec,nosuid,nodev,mode=1777 tmpfs /tmp &&
    as_nobody "$@"' _ "$@"
}
no_foreign_files() {
  local foreign
  foreign=$(find "$as_user" ! -user 65534)
  [[ -z $foreign ]] || fail "files of another owner in the user's tree: $foreign"
}

# The skip gate and JOBS take no wrong word; as nobody the gate names the root-only case.
gate_takes_no_wrong_word() {
  refuses 'JOBS=abc is not a number of jobs' make test JOBS=abc
  refuses 'NO_SKIPS=no is neither 1 nor 0' make test NO_SKIPS=no
  refuses 'SKIP_WHERE names nowhere' make test NO_SKIPS=1 SKIP_WHERE=nowhere
}
gate_as_nobody() {
  local said case=MonitorTest.AnotherUsersRunDependsOnWhoMadeTheNode
  refuses "^  $case\$" nobody_noexec_tmp make -C "$as_user" test NO_SKIPS=1
  for off in NO_SKIPS=0 NO_SKIPS=; do
    said=$(nobody_noexec_tmp make -C "$as_user" test "$off" 2>&1) || fail "$said"
    grep -q "^skipped $case: running as another user needs root" <<<"$said" || fail "$said"
  done
  nobody_noexec_tmp make -C "$as_user" test NO_SKIPS=1 SKIP_WHERE=user
}

# A Pi owner's steps, with no false alarm in their log.
native_quietly() {
  make "native-$1" "${@:2}"
  ! grep -iE 'permission denied|detached HEAD|stable CLI interface' "build-native-$1/native.log" ||
    fail "make native-$1's log, build-native-$1/native.log, has the lines above"
}
# Without valgrind's case, a sensor file left open fails a case that names it.
leak_without_valgrind() {
  sed -i 's/(void)std::fclose(file);/(void)file;/' "$leaky/src/sensors.cpp"
  ! grep -q fclose "$leaky/src/sensors.cpp" || fail "the plant did not take"
  make -C "$leaky" build-tests >/dev/null
  refuses 'left open: [0-9]* -> .*/sensor' ctest --test-dir "$leaky/build" \
    -E RunLeavesNoErrorLeakOrDescriptorBehind --output-on-failure
}
# make static builds every target, or stops naming the missing compiler's package.
static_names_a_missing_compiler() {
  refuses 'needs arm-linux-gnueabi-g++: apt-get install g++-arm-linux-gnueabi' \
    unshare --mount sh -c 'mount --bind /dev/null "$(command -v arm-linux-gnueabi-g++)" &&
      exec make static'
}

# In a plain chroot, a folder rather than a mount point, as pbuilder makes, no namespace can be
# made: make test names bwrap's refusal once, with the count of cases it held back. In a chroot
# whose root is a mount point, root's runs make them but the user nobody's cannot, and make deb lets
# that case alone skip. Each chroot holds this machine's files, in a mount namespace of its own.
in_chroot() { # plain|mount-point COMMAND
  unshare --mount --propagation private bash -euc '
    mount -t tmpfs -o mode=0755 ci-chroot "$1" && root=$1/root && mkdir "$root"
    if [[ $2 == mount-point ]]; then mount --rbind / "$root"; fi
    for top in /*; do
      if [[ $2 == plain && -L $top ]]; then cp -P "$top" "$root$top"
      elif [[ $2 == plain && -d $top && $top != /proc && $top != /tmp ]]; then
        mkdir "$root$top" && mount --rbind "$top" "$root$top"
      fi
    done
    mkdir -p "$root/proc" "$root/tmp" && mount -t proc proc "$root/proc"
    mount -t tmpfs -o mode=1777 ci-chroot-tmp "$root/tmp"
    exec chroot "$root" sh -c "cd \"\$0\" && exec \"\$@\"" "${@:3}"' _ "$CI_SCRATCH/chroot" "$@"
}
chroots() {
  local said refusals case=MonitorTest.AnotherUsersRunDependsOnWhoMadeTheNode
  mkdir -p "$CI_SCRATCH/chroot"
  said=$(in_chroot plain "$chroot" make test 2>&1) || fail "$said"
  refusals=$(grep -c 'Failed to make / slave' <<<"$said") || true
  grep -q '^skipped 1[0-9] cases: bwrap can make no namespace here' <<<"$said" &&
    ((refusals == 1)) ||
    fail "$said"$'\n'"make test in a plain chroot did not name bwrap's refusal once, with its count"
  said=$(in_chroot mount-point "$chroot" make deb 2>&1) || fail "$said"
  grep -q "^skipped $case: .* as the user nobody" <<<"$said" ||
    fail "$said"$'\n'"make deb in a chroot whose root is a mount point" \
      "did not skip the second user's case"
}

# armhf is ARMv7: its binary stops on the Pi Zero's ARM1176, where armel's prints the three lines;
# on an ARMv7 core armhf's does too.
on() { # CPU ARCH: ARCH's qemu-user line of cmake/architectures.txt on CPU
  local qemu
  qemu=$(awk -v arch="$2" '$1 == arch { $1 = $2 = $3 = $4 = ""; sub(/ -cpu [^ ]+/, ""); print }' \
    cmake/architectures.txt)
  # shellcheck disable=SC2086 # the line's words
  sh tests/run-staged.sh -- $qemu -cpu "$1" "build-$2/cpu-monitor"
}
armv7_only() {
  local status=0
  on arm1176 armhf >/dev/null 2>&1 || status=$?
  ((status == 132)) || fail "on arm1176 the armhf binary ended with $status, not SIGILL's 132"
  same "armel on arm1176" "$(on arm1176 armel)" "$expected"
  same "armhf on cortex-a7" "$(on cortex-a7 armhf)" "$expected"
}

# A user's awkward setup all at once: under /tmp, a space, umask 077, a TMPDIR below /tmp,
# Debian's build flags, make -j4 and its job server.
awkward_test() {
  local cpp log=$CI_SCRATCH/awkward.log
  mkdir -p "$CI_SCRATCH/user tmp"
  cpp=$(dpkg-buildflags --get CPPFLAGS)
  (umask 077 && TMPDIR="$CI_SCRATCH/user tmp" CXXFLAGS="$cpp $(dpkg-buildflags --get CXXFLAGS)" \
    CFLAGS="$cpp $(dpkg-buildflags --get CFLAGS)" LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    make -C "$awkward" -j4 test NO_SKIPS=1) 2>&1 | tee "$log"
  # make's own warnings, not CTest's word that it joined the job server.
  local forced='forced in (submake|makefile)' reset='(disabling|resetting) jobserver mode'
  local lost="jobserver unavailable|$forced|$reset"
  ! grep -E "$lost" "$log" || fail "make -j4 lost the job server"
}
# A bare make -j sets no limit: the builds keep to the jobs that memory allows, here 2 of 350 MB.
bare_jobs() {
  local said
  said=$(unshare --mount bash -c 'echo "MemAvailable: 716800 kB" >"$1/meminfo" &&
    mount --bind "$1/meminfo" /proc/meminfo && make -j build-tests V=1' _ "$CI_SCRATCH" 2>&1) ||
    fail "$said"
  grep -q -- '&& cmake --build build -j 2 --target suite' <<<"$said" ||
    fail "make -j did not keep to 2 jobs:"$'\n'"$(head -n 3 <<<"$said")"
}
demo_lines() { same "make demo" "$(make --no-print-directory -C "$awkward" demo)" "$expected"; }
# No target echoes its recipe: what `make -n` would run does not show.
echoes_no_recipe() {
  ! grep -E '^(cmake|ctest|mkdir|rm|sh|bash|DESTDIR|chown|JOBS|V=)( |=)' <<<"$2" ||
    fail "make $1 echoes its recipe"
}
quiet_targets() {
  local target said
  for target in build test install; do
    said=$(make --no-print-directory -C "$awkward" "$target" DESTDIR="$CI_SCRATCH/quiet" 2>&1) ||
      fail "$said"
    echoes_no_recipe "$target" "$said"
  done
}
# Root's cross packages where the build folder is out of reach of the other ids that sbuild unpacks
# its root as: below a path with a space (the work folder in /tmp) and below a folder of mode 0700.
deb_out_of_reach() {
  local clone private=$CI_SCRATCH/private
  install -d -m 0700 "$private"
  clone_to "$private/cpu-monitor"
  for clone in "$awkward" "$private/cpu-monitor"; do
    DEB_BUILD_OPTIONS=nocheck make -C "$clone" deb-armel "$@" >/dev/null
  done
}
# This machine's package, which the package check takes: in 40 lines at most.
deb_quietly() {
  local said
  said=$(make --no-print-directory deb 2>&1) || fail "$said"
  printf '%s\n' "$said"
  echoes_no_recipe deb "$said"
  (($(wc -l <<<"$said") <= 40)) || fail "make deb prints more than 40 lines"
}

# CMakePresets.json, which can read no other file, has a dynamic and a static preset, each with its
# test preset, for each target of cmake/architectures.txt, and none for another.
presets_match_architectures() {
  local want got kind preset
  want=$(awk '!/^#/ {print $1; print "static-" $1}' cmake/architectures.txt | sort)
  for kind in configure test; do
    got=$(cmake --list-presets="$kind" | sed -n 's/^  "\(.*\)".*/\1/p' | sort |
      grep -vx 'default\|sanitize\|static\|clang')
    [[ $got == "$want" ]] || fail "CMakePresets.json's $kind presets for targets:" $got \
      "; cmake/architectures.txt's:" $want
  done
  for preset in $want; do
    cmake --preset "$preset" -N | grep -qx "  CPU_MONITOR_ARCH=\"${preset#static-}\"" ||
      fail "the preset $preset does not build for ${preset#static-}"
  done
}

# The README's apt lines against debian/control and packaging/tools.txt, and `make help` against
# the README's targets.
readme_lines() {
  local build deps tools others missing help target
  words() { tr ' ' '\n' | grep -v '^-\|^apt-get$\|^install$\|^&&$\|^update$\|^$' | sort -u; }
  local apt_install='^    apt-get (update && apt-get )?install '
  build=$(grep -E "$apt_install.*(cmake|debhelper|valgrind  )" README.md | words)
  deps=$({ sed -n '/^Build-Depends:/,/^[A-Z]/p' debian/control | grep -v '^#\|^Standards' |
    sed 's/Build-Depends://; s/([^)]*)//g; s/<[^>]*>//g; s/\[[^]]*\]//g
      s/,/\n/g; s/debhelper-compat/debhelper/'
    echo build-essential; } | words)
  missing=$(comm -13 <(echo "$build") <(echo "$deps"))
  [[ -z $missing ]] || fail "the README's build and package lines lack: $missing"
  tools=$(awk '!/^#/ {print $1}' packaging/tools.txt | words)
  others=$(grep -E '^    apt-get install .*qemu-user' README.md | words)
  missing=$(comm -13 <(printf '%s\n' "$build" "$others" | sort -u) <(echo "$tools"))
  [[ -z $missing ]] || fail "the README's apt lines lack, of packaging/tools.txt: $missing"
  missing=$(comm -23 <(echo "$others") <(echo "$tools"))
  [[ -z $missing ]] ||
    fail "the README's line for other targets has what packaging/tools.txt lacks: $missing"
  help=$(make help)
  for target in $(grep -oE '(`|    )make [a-z][-a-zA-Z0-9]*' README.md |
    awk '{print $2}' | sort -u); do
    grep -q "make ${target/arm64/ARCH}\b\|make ${target%-*}-ARCH\b" <<<"$help" ||
      fail "make help does not name make $target"
  done
}

# The packages that nobody builds, in another checkout, later, are root's byte for byte; the
# native one runs its suite from a path with a space. Each ARM package is of the release of root's
# (package_releases, ARCH:RELEASE), in a copy of root's cross root. mmdebstrap's subordinate ids
# come from a mount namespace of CI's own.
packages_as_nobody() {
  local home=$CI_OUTSIDE/nobody-home deb pair said
  mkdir -p "$home/.cache/cpu-monitor"
  for pair in $package_releases; do
    cp -t "$home/.cache/cpu-monitor" \
      "$(DEBIAN_RELEASE=${pair#*:} bash packaging/debian-root.sh path "cross:${pair%:*}")"
  done
  chown -R 65534:65534 "$home"
  # Without subordinate ids, the hint comes before a root is made, in a cache that has none.
  install -d -o 65534 -g 65534 "$CI_OUTSIDE/nobody-empty"
  said=$(nobody_home=$CI_OUTSIDE/nobody-empty as_nobody make -C "$as_user" deb-armel 2>&1) &&
    fail "make deb-armel passed as nobody without subordinate ids"
  grep -q 'usermod --add-subuids' <<<"$said" && ! grep -q 'making the Debian' <<<"$said" ||
    fail "$said"$'\n'"make deb-armel did not give the ids' hint first"
  # sbuild gives its build folder to the group of the users it adds to its root: one that the root
  # has already, as nobody, could not enter it. Here nobody's id is named builder.
  sed 's/^nobody:/builder:/' /etc/passwd >"$CI_OUTSIDE/passwd"
  printf 'builder:100000:65536\nother:1000000000:65536\n' >"$CI_OUTSIDE/subids"
  # Root's ids are none that a user has, so that no user may write into its roots.
  nobody_home=$home unshare --mount --propagation private bash -c 'mount --bind "$1" /etc/subuid &&
    mount --bind "$1" /etc/subgid && mount --bind "$2" /etc/passwd &&
    sh packaging/subids.sh ci cat /etc/subuid | grep -qx "root:1000065536:65536" &&
    as_nobody make -C "$as_user" deb &&
    for pair in $package_releases; do DEB_BUILD_OPTIONS=nocheck \
      as_nobody make -C "$as_user" "deb-${pair%:*}" "DEBIAN_RELEASE=${pair#*:}" || exit 1; done
  ' _ "$CI_OUTSIDE/subids" "$CI_OUTSIDE/passwd"
  for deb in build-deb*/cpu-monitor*.deb; do
    cmp "$deb" "$as_user/$deb" || fail "root's and nobody's builds of $deb differ"
  done
  no_foreign_files
}

# Root's install after a user's build neither builds nor leaves a file of root's in the tree,
# the uninstall removes every file; once the sources are newer than the build, it installs nothing.
install_after_user() {
  local staged=$CI_SCRATCH/installed said
  said=$(make -C "$as_user" install DESTDIR="$staged")
  ! grep -q 'Building\|Linking\|Configuring' <<<"$said" || fail "make install built again"
  no_foreign_files
  test -f "$staged/usr/local/bin/cpu-monitor" &&
    test -f "$staged/usr/local/share/man/man1/cpu-monitor.1"
  make -C "$as_user" uninstall DESTDIR="$staged"
  [[ -z $(find "$staged" ! -type d) ]] || fail "make uninstall left: $(find "$staged" ! -type d)"
  as_nobody touch "$as_user/src/main.cpp"
  refuses 'run `make` first' make -C "$as_user" install DESTDIR="$CI_SCRATCH/stale"
  [[ ! -e $CI_SCRATCH/stale ]] || fail "the stale install laid out files"
  no_foreign_files
  # The user's own install into /usr/local, which it may not write, gets the hint, not CMake's
  # error.
  ! said=$(as_nobody make -C "$as_user" install 2>&1) ||
    fail "nobody's make install into /usr/local passed"
  grep -q 'make install PREFIX=\$HOME/.local' <<<"$said" && ! grep -q 'CMake Error' <<<"$said" ||
    fail "$said"
}

# The owner's install takes an edit made after the build; the uninstall after `make clean` leaves
# only folders; without GoogleTest the program installs and `make test` says what to install;
# the release tarball builds.
installs() {
  local staged=$CI_SCRATCH/owner prefix='/opt/cpu monitor' tarball
  make -C "$installs" build
  printf '%s\n' 'extern const char edit_after_build[];' \
    'const char edit_after_build[] = "an edit after the build";' >>"$installs/src/main.cpp"
  make -C "$installs" install DESTDIR="$staged" PREFIX="$prefix"
  grep -q 'an edit after the build' "$staged$prefix/bin/cpu-monitor" ||
    fail "installed the build before the edit"
  git -C "$installs" checkout src/main.cpp
  make -C "$installs" clean
  make -C "$installs" uninstall DESTDIR="$staged" PREFIX="$prefix"
  [[ -z $(find "$staged" ! -type d) ]] ||
    fail "make uninstall after make clean left: $(find "$staged" ! -type d)"
  make -C "$installs" CMAKE_ARGS=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON install \
    DESTDIR="$CI_SCRATCH/staged"
  test -x "$CI_SCRATCH/staged/usr/local/bin/cpu-monitor"
  refuses 'apt-get install libgtest-dev libgmock-dev' \
    make -C "$installs" CMAKE_ARGS=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON test
  tarball=$(make --no-print-directory -C "$installs" dist)
  mkdir -p "$CI_SCRATCH/dist" && tar -xzf "$installs/$tarball" -C "$CI_SCRATCH/dist"
  make -C "$CI_SCRATCH/dist/$(basename "$tarball" .tar.gz)"
  test -x "$CI_SCRATCH/dist/$(basename "$tarball" .tar.gz)/build/cpu-monitor"
}

# The compilers' results serve a clone at another path of as many levels (.ci/run): after one
# clone's suite, a second takes each of the project's sources from the cache.
cache_serves_a_clone_as_deep() {
  local copies="$CI_SCRATCH/cache check" log=$CI_SCRATCH/ccache.log served
  clone_to "$copies/one/cpu-monitor"
  make -C "$copies/one/cpu-monitor" build-tests >/dev/null
  clone_to "$copies/two/cpu-monitor"
  CCACHE_LOGFILE=$log make -C "$copies/two/cpu-monitor" build-tests >/dev/null
  [[ -s $log ]] || fail "no compile went through ccache: CMAKE_CXX_COMPILER_LAUNCHER is unset"
  served=$(awk '/ Source file: / { source[$2] = $NF }
    / Result: (direct|preprocessed)_cache_hit$/ { print source[$2] }' "$log" |
    sed -n 's%^\(\.\./\)*\(src/\|tests/\)%\2%p')
  [[ $(sort <<<"$served") == "$(git ls-files 'src/*.cpp' 'tests/*.cpp' | sort)" ]] ||
    fail "the second clone's compiles that the compilers' cache served:"$'\n'"$served"
}

# A vendor's SDK toolchain file names no emulator: the tests still build.
sdk_build() {
  local sdk=$CI_SCRATCH/sdk
  mkdir -p "$sdk"
  printf '%s\n' 'set(CMAKE_SYSTEM_NAME Linux)' 'set(CMAKE_SYSTEM_PROCESSOR aarch64)' \
    'set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)' 'set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)' \
    >"$sdk/toolchain.cmake"
  cmake -S . -B "$sdk/build" -DCMAKE_TOOLCHAIN_FILE="$sdk/toolchain.cmake" \
    -DCPU_MONITOR_WERROR=ON >/dev/null
  cmake --build "$sdk/build" -j "$(nproc)" --target main_test >/dev/null
  test -x "$sdk/build/tests/main_test"
}

# In a container of Debian's newest release (.ci/in-release.sh), CMD in a clone of the checkout;
# after it, the run's root is mounted nowhere here, and the folder it was mounted on is empty.
release_left_nothing() {
  local left
  left=$(findmnt -rn -o TARGET,SOURCE | grep -E " cpu-monitor-root$|${1:-^$}" || true)
  [[ -z $left ]] || fail "the container's mounts are left here: $left"
  left=$(find "${XDG_CACHE_HOME:-$HOME/.cache}/cpu-monitor/in-release/root" -mindepth 1 \
    -maxdepth 1 2>/dev/null)
  [[ -z $left ]] || fail "the container's files are left outside it: $left"
}
in_release() {
  bash .ci/in-release.sh "$@"
  release_left_nothing
}
# Inside, the command is PID 1 on a root of its own, of the release named, where nothing of this
# machine's root file system is mounted but the compilers' cache, and a user namespace may mount
# its /proc; it leaves a process running, a file in / and /tmp and a mount. Whether the run ends or
# is killed, all of it goes: a run killed while its stray process holds its output ends that output.
# The marker names what the run leaves, so that this machine's processes and mounts show it.
release_leaves_nothing() {
  local marker=cpu-monitor-left-$$ release fifo=$CI_SCRATCH/release-output pid out said strays
  local host_fs
  release=$(awk '!/^#/ && NF { print $1; exit }' packaging/releases.txt)
  host_fs=$(mountpoint -d /)
  local inside='[ $$ = 1 ] || { echo "the command is PID $$, not 1"; exit 1; }
    . /etc/os-release && [ "$VERSION_CODENAME" = "$2" ] || { echo "it is $PRETTY_NAME"; exit 1; }
    [ "$(findmnt -n -o SOURCE /)" = cpu-monitor-root ] || { echo "/ is not its tmpfs"; exit 1; }
    host=$(grep "^[0-9]* [0-9]* $3 " /proc/self/mountinfo |
      grep -v " /var/cache/cpu-monitor-ccache ")
    [ -z "$host" ] || { echo "the host tree is seen: $host"; exit 1; }
    unshare --user --map-root-user --mount --pid --fork --mount-proc true ||
      { echo "a user namespace inside cannot mount its /proc, as sbuild does"; exit 1; }
    mount -t tmpfs "$1" /mnt && touch "/$1" "/tmp/$1"
    stray() { setsid sh -c "sleep infinity; :" "$1"; }'
  said=$(bash .ci/in-release.sh sh -c "$inside"'
    stray "$1" </dev/null >/dev/null 2>&1 & echo ready' sh "$marker" "$release" "$host_fs") &&
    [[ $said == ready ]] || fail "inside the container: $said"
  strays=$(pgrep -f -- "$marker" || true)
  [[ -z $strays ]] || { kill -KILL $strays && fail "a process of the container outlives it"; }
  mkfifo "$fifo"
  bash .ci/in-release.sh sh -c "$inside"'
    stray "$1" & echo ready; wait' sh "$marker" "$release" "$host_fs" >"$fifo" &
  pid=$!
  exec {out}<"$fifo"
  rm -f -- "$fifo"
  read -r -t 300 said <&"$out" && [[ $said == ready ]] || fail "inside the container: $said"
  kill -KILL "$pid" && { wait "$pid" 2>/dev/null || true; }
  timeout 120 cat <&"$out" >/dev/null || said="a process of the killed run holds its output"
  exec {out}<&-
  strays=$(pgrep -f -- "$marker" || true)
  [[ $said != ready ]] || said="a process of the killed run outlives it"
  [[ -z $strays ]] || { kill -KILL $strays && fail "$said"; }
  [[ ! -e /$marker && ! -e /tmp/$marker ]] || fail "the container's files are in the host's /, /tmp"
  release_left_nothing "$marker"
}

"$@"
