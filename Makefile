# Everyday commands; CMake does the building, CTest runs the tests.
MAKEFLAGS += --no-print-directory
CMAKE ?= cmake
# The caller's `make -jN` holds for the builds, which join its job server,
# and for the tests; without a job count, every core is used.
JOBS ?= $(shell nproc)
caller_jobs = $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS)))
jobs = $(or $(caller_jobs),$(JOBS))
CTEST = ctest --output-on-failure --no-tests=error -j $(jobs) --test-dir
PREFIX ?= /usr/local
# Warnings stop the build only where asked for: CI and developers run with
# WERROR=ON, a user's or a packager's plain `make` only warns.
WERROR ?= OFF

# Each build has a folder of its own; CMAKE_ARGS adds options to every one.
# A folder keeps the compiler it was made with (CXX and CC choose it), and
# asking it for another stops the build. CMake reads a toolchain file only
# when it makes the folder, and warns of one given later, so it gets it then.
configure = sh cmake/check-compiler.sh $(1) $(CMAKE_ARGS) $(3) && \
	$(CMAKE) -S . -B $(1) -DCMAKE_BUILD_TYPE=$(2) -DCPU_MONITOR_WERROR=$(WERROR) \
	$(CMAKE_ARGS) $(filter-out -DCMAKE_TOOLCHAIN_FILE=%,$(3)) \
	$(foreach file,$(filter -DCMAKE_TOOLCHAIN_FILE=%,$(3)),$$(test -e $(1)/CMakeCache.txt || echo $(file)))
# A recipe line that compiles starts with + so that the build's own make
# gets the job server.
compile = $(CMAKE) --build $(1) $(if $(filter -j%,$(MAKEFLAGS)),,-j $(JOBS))
# Runs the tests of the build folder $(1), writing ctest's JUnit report
# there, then says in one line each which tests did not run, and why. With
# NO_SKIPS=1, a test that did not run fails the target, named, unless
# SKIPS_ALLOWED, an extended regular expression, matches its whole name.
run_tests = rm -f $(1)/junit.xml && { $(CTEST) $(1) --output-junit junit.xml; tests=$$?; \
	SKIPS_ALLOWED='$(value SKIPS_ALLOWED)' sh tests/check_skips.sh \
	$(if $(filter 1,$(strip $(NO_SKIPS))),--gate) $(1)/junit.xml && [ $$tests = 0 ]; }
# NO_SKIPS takes 1, or 0 or nothing; a word of another meaning stops make.
ifneq ($(filter-out x x0 x1,x$(strip $(NO_SKIPS))),)
$(error NO_SKIPS=$(NO_SKIPS) is neither 1 nor 0: NO_SKIPS=1 fails a test target on a test that did not run, NO_SKIPS=0 or an empty NO_SKIPS lets tests skip)
endif
# Without GoogleTest a build has no tests; say what to install, and stop.
check_framework = @if [ -e $(1)/test-framework-missing ]; then \
	cat $(1)/test-framework-missing >&2; exit 1; fi

FORMATTED = $(wildcard src/*.cpp src/*.hpp tests/*.cpp tests/*.hpp bench/*.cpp bench/*.c)

# The architectures, by Debian's names: this machine's, and the ARM
# targets, each with its GNU triplet, what `file` says of its binaries and
# its emulator. armel (ARMv5TE and up, soft float) runs on the ARM1176 of
# the first Raspberry Pi and the Zero, so its emulator is that core.
HOST_ARCH := $(shell dpkg --print-architecture 2>/dev/null || \
	uname -m | sed 's/x86_64/amd64/; s/aarch64/arm64/; s/armv7l/armhf/')
TARGET_ARCHES = arm64 armhf armel
triplet.arm64 = aarch64-linux-gnu
triplet.armhf = arm-linux-gnueabihf
triplet.armel = arm-linux-gnueabi
elf.arm64 = ARM aarch64
elf.armhf = 32-bit LSB .*ARM, EABI5
elf.armel = 32-bit LSB .*ARM, EABI5
# `file` tells the two 32-bit ABIs apart by the loader only, which a static
# binary has none of; what readelf says of the ELF header does.
abi.arm64 = Machine: *AArch64
abi.armhf = Flags: .*hard-float ABI
abi.armel = Flags: .*soft-float ABI
qemu.arm64 = qemu-aarch64
qemu.armhf = qemu-arm
qemu.armel = qemu-arm -cpu arm1176
# The host's own architecture builds natively; any other needs its cross
# compiler, and runs under its emulator.
toolchain = $(if $(filter $(1),$(HOST_ARCH)),,-DCMAKE_TOOLCHAIN_FILE=cmake/$(triplet.$(1)).cmake)
emulator = $(if $(filter $(1),$(HOST_ARCH)),,$(qemu.$(1)) -L /usr/$(triplet.$(1)))
CROSS_ARCHES := $(foreach arch,$(filter-out $(HOST_ARCH),$(TARGET_ARCHES)),\
	$(if $(shell command -v $(triplet.$(arch))-g++),$(arch)))

# Debian packages, built by Debian's own tools from debian/: this machine's
# with dpkg-buildpackage, the others in a Debian 12 build root
# (packaging/build-deb.sh). The package, its -dbgsym package, and the
# .changes and .buildinfo files land in build-deb/ or build-deb-ARCH/.
package = JOBS=$(jobs) bash packaging/build-deb.sh $(1) $(2) && ls $(2)/*.deb

.PHONY: all build run test demo test-sanitize build-clang lint static static-host \
	test-static bench install uninstall deb check-packages clean \
	$(foreach arch,$(TARGET_ARCHES),compile-$(arch) test-$(arch) static-$(arch) deb-$(arch) \
		bench-$(arch) test-board-$(arch))

all: build

build:
	$(call configure,build,Release)
	+$(call compile,build)

run: build
	./build/cpu-monitor

test: build
	$(call check_framework,build)
	$(call run_tests,build)

# The monitor against staged readings, for machines that have no sensors.
demo: build
	./build/tests/cpu-monitor-sandbox --temp 45300 --frequency 1800000

test-sanitize:
	$(call configure,build-sanitize,RelWithDebInfo,-DCPU_MONITOR_SANITIZE=ON)
	+$(call compile,build-sanitize)
	$(call check_framework,build-sanitize)
	export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 && \
		$(call run_tests,build-sanitize)

# For each ARM target: test-ARCH builds the whole suite for it and runs it,
# under the emulator unless this machine is of that architecture; static-ARCH
# is its fully static build; bench-ARCH builds what the benchmark runs;
# deb-ARCH is its Debian package; test-board-ARCH boots Debian's own kernel
# for it on QEMU's model of a Raspberry Pi and runs the monitor, its package
# and the suite there.
define arch_rules
compile-$(1):
	$$(call configure,build-$(1),Release,$$(call toolchain,$(1)))
	+$$(call compile,build-$(1))
	$$(call check_framework,build-$(1))
	file -L build-$(1)/cpu-monitor | grep -q '$$(elf.$(1))'
	readelf -h build-$(1)/cpu-monitor | grep -q '$$(abi.$(1))'

test-$(1): compile-$(1)
	$$(call run_tests,build-$(1))

test-board-$(1): compile-$(1) static-$(1) deb-$(1)
	bash tests/board/test-board.sh $(1) build-$(1) build-static-$(1) build-deb-$(1)

static-$(1):
	$$(call configure,build-static-$(1),Release,-DCPU_MONITOR_STATIC=ON $$(call toolchain,$(1)))
	+$$(call compile,build-static-$(1))
	file -L build-static-$(1)/cpu-monitor | grep '$$(elf.$(1))' | grep -q 'statically linked'
	readelf -h build-static-$(1)/cpu-monitor | grep -q '$$(abi.$(1))'

bench-$(1):
	$$(call configure,build-$(1),Release,$$(call toolchain,$(1)))
	+$$(call compile,build-$(1)) --target cpu-monitor cpu-monitor-c

endef
$(foreach arch,$(TARGET_ARCHES),$(eval $(call arch_rules,$(arch))))

# Packages of another architecture are built in a build root of their own,
# with its own compilers, whatever this machine has installed. This
# machine's builds natively, as for `make deb`.
DEB_ARCHES := $(filter-out $(HOST_ARCH),$(TARGET_ARCHES))
$(foreach arch,$(TARGET_ARCHES),$(eval deb-$(arch): ; +$$(call package,$(arch),build-deb-$(arch))))

# Fully static executables: for this machine, and for each ARM target whose
# cross compiler is installed.
static-host:
	$(call configure,build-static,Release,-DCPU_MONITOR_STATIC=ON)
	+$(call compile,build-static)

static: static-host $(foreach arch,$(CROSS_ARCHES),static-$(arch))

test-static: static
	$(call check_framework,build-static)
	$(call run_tests,build-static)
	$(foreach arch,$(CROSS_ARCHES),$(call run_tests,build-static-$(arch)) &&) true

# Not a test: measures one run of the monitor and of the same run in plain
# C, dynamic and static, against /bin/true and cat, in the sandbox, and the
# same for each ARM target under its emulator; writes the table to
# build/bench/.
bench_arch = --emulator "$(call emulator,$(1))" \
	"cpu-monitor ($(1))=build-$(1)/cpu-monitor" \
	"plain C ($(1))=build-$(1)/bench/cpu-monitor-c" --emulator ""
bench: build static-host $(foreach arch,$(CROSS_ARCHES),bench-$(arch))
	./build/tests/cpu-monitor-sandbox -- ./build/bench/cpu-monitor-bench \
		--runs $(or $(RUNS),300) --out build/bench \
		cpu-monitor=build/cpu-monitor \
		"plain C=build/bench/cpu-monitor-c" \
		"cpu-monitor (static)=build-static/cpu-monitor" \
		"plain C (static)=build-static/bench/cpu-monitor-c" \
		$(foreach arch,$(CROSS_ARCHES),$(call bench_arch,$(arch)))

# Installs the program and its manual page under $(PREFIX), below $(DESTDIR)
# when that is given, for a staged install. The tree's owner's install
# first brings the build up to date. Anyone else's, as root's after a
# user's build, builds nothing, so leaves no file of its own in the tree
# (the manifest that the install writes there is given to the build's
# owner), and installs nothing from a build that is missing or older than
# the program's sources in src/. Edits elsewhere, to the build's options,
# need not relink the program, so they cannot tell a stale build.
own_tree := $(filter $(shell stat -c %u .),$(shell id -u))
install: $(if $(own_tree),build)
	$(if $(own_tree),,@[ -e build/cpu-monitor ] && [ -z "$$(find src -newer build/cpu-monitor)" ] || { \
		echo "build/cpu-monitor is missing or older than its sources: run \`make\` first as the owner of $(CURDIR)" >&2; \
		exit 1; })
	DESTDIR="$(DESTDIR)" $(CMAKE) --install build --prefix "$(PREFIX)"
	chown --reference=build build/install_manifest.txt

# What the install lays out below $(PREFIX), so that the uninstall needs no
# build: give it the same PREFIX and DESTDIR as the install. It leaves the
# folders that the install made.
installed = bin/cpu-monitor share/man/man1/cpu-monitor.1
uninstall:
	rm -f -- $(foreach file,$(installed),"$(DESTDIR)$(PREFIX)/$(file)")

# The Debian package for this machine's architecture, with the suite run
# by the build (DEB_BUILD_OPTIONS=nocheck leaves it out); deb-ARCH builds
# that of each ARM target.
deb:
	+$(call package,$(HOST_ARCH),build-deb)

# Builds every package under umask 022 and checks each
# (packaging/check-packages.sh): lintian, the contents and the binary by
# hand, reprotest for this machine's, and autopkgtest and piuparts in
# copies of the Debian 12 test root, made here if it is not cached yet.
check-packages: build
	+umask 022 && $(MAKE) deb $(foreach arch,$(DEB_ARCHES),deb-$(arch))
	bash packaging/debian-root.sh path test >/dev/null
	bash packaging/check-packages.sh $(HOST_ARCH):build-deb:: \
		$(foreach arch,$(DEB_ARCHES),"$(arch):build-deb-$(arch):$(qemu.$(arch)):$(triplet.$(arch))")

build-clang lint: WERROR = ON
build-clang:
	$(call configure,build-clang,Release,-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)
	+$(call compile,build-clang)

# clang-tidy counts the findings it drops in headers not the project's and,
# as clang does, prints that count ("N warnings generated.") unless carets
# are off; its own report of a finding keeps them.
lint: build-clang
	clang-tidy -p build-clang --quiet --extra-arg=-fno-caret-diagnostics src/*.cpp tests/sandbox*.cpp
	clang-format --dry-run -Werror $(FORMATTED)

# The board targets' downloads are not the build's: they stay, in
# ${XDG_CACHE_HOME:-~/.cache}/cpu-monitor/, for the next run of any clone.
clean:
	rm -rf build build-sanitize build-clang build-static build-deb \
		$(foreach arch,$(TARGET_ARCHES),build-$(arch) build-static-$(arch) build-deb-$(arch) \
		build-board-$(arch))
