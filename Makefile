# Everyday commands. CMakePresets.json holds the builds, each in a folder of
# its own; every target here names its preset. More in doc/developing.md.
MAKEFLAGS += --no-print-directory
# The build's output passes a filter, whose status must not hide the build's.
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c
CMAKE ?= cmake
CTEST ?= ctest
# The caller's `make -jN` holds for the builds, which join its job server,
# and for the tests; without a job count, every core is used.
JOBS ?= $(shell nproc)
caller_jobs = $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS)))
jobs = $(or $(caller_jobs),$(JOBS))
PREFIX ?= /usr/local
# Warnings stop the build only where asked for: CI and developers run with
# WERROR=ON, a user's or a packager's plain `make` only warns. The presets
# read it from the environment.
WERROR ?= OFF
export WERROR

# The folder of a configure preset.
folder = $(if $(filter default,$(1)),build,build-$(1))
# Configures the preset $(1) every time, which costs a tenth of a second
# once its folder exists, so that WERROR, CMAKE_ARGS (extra CMake options)
# and the presets as they are now always hold. CMake's report goes to
# FOLDER/configure.log, and is shown only when it fails.
configure = @mkdir -p $(call folder,$(1)) && $(CMAKE) --preset $(1) $(CMAKE_ARGS) \
	>$(call folder,$(1))/configure.log 2>&1 || { cat $(call folder,$(1))/configure.log >&2; exit 1; }
# Builds the build preset $(1): the program, or with -tests all that the
# tests run. A recipe line that compiles starts with + so that the build's
# own make gets the job server. The lines saying that a target is up to
# date go, so that a build with nothing to do says nothing.
build_preset = $(CMAKE) --build --preset $(1) $(if $(filter -j%,$(MAKEFLAGS)),,-j $(JOBS)) $(2) | \
	sed -u '/^\[ *[0-9]*%\] Built target /d; /^Consolidate compiler generated dependencies of target /d'
compile = @$(call build_preset,$(1),$(2))
# Runs the tests of the preset $(1), writing ctest's JUnit report to its
# folder, then says in one line each which tests did not run, and why. With
# NO_SKIPS=1, a test that did not run fails the target, named, unless
# SKIPS_ALLOWED, an extended regular expression, matches its whole name.
run_tests = rm -f $(call folder,$(1))/junit.xml && { $(CTEST) --preset $(1) -j $(jobs); tests=$$?; \
	SKIPS_ALLOWED='$(value SKIPS_ALLOWED)' sh tests/check_skips.sh \
	$(if $(filter 1,$(strip $(NO_SKIPS))),--gate) $(call folder,$(1))/junit.xml && [ $$tests = 0 ]; }
# NO_SKIPS takes 1, or 0 or nothing; a word of another meaning stops make.
ifneq ($(filter-out x x0 x1,x$(strip $(NO_SKIPS))),)
$(error NO_SKIPS=$(NO_SKIPS) is neither 1 nor 0: NO_SKIPS=1 fails a test target on a test that did not run, NO_SKIPS=0 or an empty NO_SKIPS lets tests skip)
endif
# Without GoogleTest a build has no tests; say what to install, and stop.
check_framework = @if [ -e $(1)/test-framework-missing ]; then \
	cat $(1)/test-framework-missing >&2; exit 1; fi

FORMATTED = $(wildcard src/*.cpp src/*.hpp tests/*.cpp tests/*.hpp bench/*.cpp bench/*.c)

# The architectures, by Debian's names: this machine's, and the ARM
# targets, each with its GNU triplet, which names its toolchain file and
# its cross compiler, and what `file` says of its binaries. The emulator is
# the one its toolchain file names.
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
qemu = $(or $(shell sed -n 's/^set(CPU_MONITOR_QEMU \(.*\))$$/\1/p' cmake/$(triplet.$(1)).cmake),\
	$(error cmake/$(triplet.$(1)).cmake names no emulator by set(CPU_MONITOR_QEMU ...)))
# On a machine of the target's architecture, its builds are the native ones.
dynamic_preset = $(if $(filter $(1),$(HOST_ARCH)),default,$(1))
static_preset = $(if $(filter $(1),$(HOST_ARCH)),static,static-$(1))
CROSS_ARCHES := $(foreach arch,$(filter-out $(HOST_ARCH),$(TARGET_ARCHES)),\
	$(if $(shell command -v $(triplet.$(arch))-g++),$(arch)))
# The binary $(1) is for $(2), and with a third word, statically linked.
check_arch = file -L $(1) | grep '$(elf.$(2))' | grep -q '$(if $(3),statically linked)' && \
	readelf -h $(1) | grep -q '$(abi.$(2))'

# Debian packages, built by Debian's own tools from debian/: this machine's
# with dpkg-buildpackage, the others in a Debian 12 build root
# (packaging/build-deb.sh). The package, its -dbgsym package, and the
# .changes and .buildinfo files land in build-deb/ or build-deb-ARCH/.
package = JOBS=$(jobs) bash packaging/build-deb.sh $(1) $(2) && ls $(2)/*.deb

.PHONY: all build build-tests run test demo check-kills test-sanitize lint static static-host \
	test-static bench install uninstall deb check-packages dist clean \
	$(foreach arch,$(TARGET_ARCHES),compile-$(arch) test-$(arch) static-$(arch) deb-$(arch) \
		bench-$(arch) test-board-$(arch))

all: build

build:
	$(call configure,default)
	+$(call compile,default)

# The suite's programs, in build/.
build-tests:
	$(call configure,default)
	+$(call compile,default-tests)

run: build
	@./build/cpu-monitor

test: build-tests
	$(call check_framework,build)
	$(call run_tests,default)

# The monitor against staged readings, for machines that have no sensors.
demo: build
	@sh tests/run-staged.sh -- build/cpu-monitor

# Not everyday: SIGKILL to each test binary at KILLS random moments (20 by
# default) must leave nothing behind; then three times as many to the cases
# that hold a run longest in its set-up, those with a foreign writer.
check-kills: build-tests
	sh tests/check_kills.sh build $(or $(KILLS),20)
	sh tests/check_kills.sh build $$(($(or $(KILLS),20) * 3)) 'ForeignWriter*'

test-sanitize:
	$(call configure,sanitize)
	+$(call compile,sanitize-tests)
	$(call check_framework,build-sanitize)
	$(call run_tests,sanitize)

# The board tests take the package as a file, built again only when what
# goes into it has changed since, so that a check of the packages followed
# by the boards builds each once. deb-ARCH always builds.
VERSION := $(lastword $(shell grep -o 'cpu-monitor VERSION [0-9.]*' CMakeLists.txt))
deb_file = build-deb-$(1)/cpu-monitor_$(VERSION)_$(1).deb
package_inputs := $(shell find CMakeLists.txt src cmake debian doc packaging tests -type f)

# For each ARM target: compile-ARCH builds the whole suite for it, and
# test-ARCH runs it, under the emulator unless this machine is of that
# architecture; static-ARCH is its fully static build; bench-ARCH builds
# what the benchmark runs; deb-ARCH is its Debian package; test-board-ARCH
# boots Debian's own kernel for it on QEMU's model of a Raspberry Pi and
# runs the monitor, its package and the suite there.
define arch_rules
compile-$(1):
	$$(call configure,$$(call dynamic_preset,$(1)))
	+$$(call compile,$$(call dynamic_preset,$(1))-tests)
	$$(call check_framework,$$(call folder,$$(call dynamic_preset,$(1))))
	$$(call check_arch,$$(call folder,$$(call dynamic_preset,$(1)))/cpu-monitor,$(1))

test-$(1): compile-$(1)
	$$(call run_tests,$$(call dynamic_preset,$(1)))

test-board-$(1): compile-$(1) static-$(1) $$(call deb_file,$(1))
	bash tests/board/test-board.sh $(1) $$(call folder,$$(call dynamic_preset,$(1))) \
		$$(call folder,$$(call static_preset,$(1))) build-deb-$(1)

static-$(1):
	$$(call configure,$$(call static_preset,$(1)))
	+$$(call compile,$$(call static_preset,$(1)))
	$$(call check_arch,$$(call folder,$$(call static_preset,$(1)))/cpu-monitor,$(1),static)

bench-$(1):
	$$(call configure,$$(call dynamic_preset,$(1)))
	+$$(call compile,$$(call dynamic_preset,$(1)),--target benchmark)

endef
$(foreach arch,$(TARGET_ARCHES),$(eval $(call arch_rules,$(arch))))

# Packages of another architecture are built in a build root of their own,
# with its own compilers, whatever this machine has installed. This
# machine's builds natively, as for `make deb`.
DEB_ARCHES := $(filter-out $(HOST_ARCH),$(TARGET_ARCHES))
$(foreach arch,$(TARGET_ARCHES),$(eval deb-$(arch): ; +$$(call package,$(arch),build-deb-$(arch))))
$(foreach arch,$(TARGET_ARCHES),$(eval $(call deb_file,$(arch)): $(package_inputs) ; \
	+$$(call package,$(arch),build-deb-$(arch))))

# A Pi owner's steps, natively, in a Debian 12 root of ARCH under qemu-user:
# the README's apt lines, a clone of the commit checked out, make, make run,
# make test, make deb, and the package installed and run.
.PHONY: $(addprefix native-,$(TARGET_ARCHES))
$(foreach arch,$(TARGET_ARCHES),$(eval native-$(arch): ; bash packaging/native.sh $(arch)))

# Fully static executables: for this machine, and for each ARM target whose
# cross compiler is installed.
static-host:
	$(call configure,static)
	+$(call compile,static)

static: static-host $(foreach arch,$(CROSS_ARCHES),static-$(arch))

test-static: static
	+@$(call build_preset,static-tests) $(foreach arch,$(CROSS_ARCHES),&& $(call build_preset,static-$(arch)-tests))
	$(call check_framework,build-static)
	$(call run_tests,static)
	$(foreach arch,$(CROSS_ARCHES),$(call run_tests,static-$(arch)) &&) true

# Not a test: measures one run of the monitor and of the same run in plain
# C, dynamic and static, against /bin/true and cat, with staged readings,
# and the same for each ARM target under its emulator; writes the table to
# build/bench/.
bench_arch = --emulator "$(call qemu,$(1)) -L /usr/$(triplet.$(1))" \
	"cpu-monitor ($(1))=build-$(1)/cpu-monitor" \
	"plain C ($(1))=build-$(1)/bench/cpu-monitor-c" --emulator ""
bench: $(foreach arch,$(CROSS_ARCHES),bench-$(arch))
	$(call configure,default)
	+$(call compile,default,--target benchmark)
	$(call configure,static)
	+$(call compile,static,--target benchmark)
	sh tests/run-staged.sh -- ./build/bench/cpu-monitor-bench \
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
check-packages: build-tests
	+umask 022 && $(MAKE) deb $(foreach arch,$(DEB_ARCHES),deb-$(arch))
	bash packaging/debian-root.sh path test >/dev/null
	bash packaging/check-packages.sh $(HOST_ARCH):build-deb:: \
		$(foreach arch,$(DEB_ARCHES),"$(arch):build-deb-$(arch):$(call qemu,$(arch)):$(triplet.$(arch))")

# clang++ with warnings as errors, the suite included; clang-tidy counts
# the findings it drops in headers not the project's and, as clang does,
# prints that count ("N warnings generated.") unless carets are off; its
# own report of a finding keeps them.
lint:
	$(call configure,clang)
	+$(call compile,clang-tests)
	clang-tidy -p build-clang --quiet --extra-arg=-fno-caret-diagnostics \
		$(wildcard src/*.cpp tests/harness.cpp)
	clang-format --dry-run -Werror $(FORMATTED)

# The release tarball of the commit checked out, cpu-monitor-VERSION/ in
# build/cpu-monitor-VERSION.tar.gz: what a user without git builds from.
dist:
	@mkdir -p build
	git archive --prefix=cpu-monitor-$(VERSION)/ -o build/cpu-monitor-$(VERSION).tar.gz HEAD
	@echo build/cpu-monitor-$(VERSION).tar.gz

# The board targets' downloads are not the build's: they stay, in
# ${XDG_CACHE_HOME:-~/.cache}/cpu-monitor/, for the next run of any clone.
PRESETS = default sanitize static clang $(TARGET_ARCHES) $(addprefix static-,$(TARGET_ARCHES))
clean:
	rm -rf $(foreach preset,$(PRESETS),$(call folder,$(preset))) build-deb \
		$(foreach arch,$(TARGET_ARCHES),build-deb-$(arch) build-board-$(arch))
