# Everyday commands, each over a CMake preset (CMakePresets.json), whose
# build has a folder of its own. `make help` lists them; more in
# doc/developing.md.
MAKEFLAGS += --no-print-directory
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c
# Recipes are not echoed; V=1 shows them, and the builds' own commands.
ifneq ($(V),1)
.SILENT:
endif
CMAKE ?= cmake
CTEST ?= ctest
# The caller's `make -jN` holds for the builds, which join its job server,
# and for the tests. Without it, a job for each core, as far as memory
# goes: compiling a test file takes some 320 MB, which a Pi Zero 2 W
# (512 MB) has once and a Pi 3 (1 GB) twice.
ifeq ($(origin JOBS),undefined)
JOBS := $(shell n=$$(nproc); m=$$(awk '/^MemAvailable:/ {print int($$2 / 358400)}' /proc/meminfo); \
	echo $$(( m < 1 ? 1 : m < n ? m : n )))
endif
jobs = $(or $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS))),$(JOBS))
PREFIX ?= /usr/local
# Warnings stop the build only where asked for (CI and developers:
# WERROR=ON); the presets read it from the environment.
WERROR ?= OFF
export WERROR
VERSION := $(shell awk -F'[()]' 'NR == 1 {print $$2}' debian/changelog)

# The architectures: this machine's, and the ARM targets of
# cmake/architectures.txt, each with its triplet, its readelf pattern and
# its qemu-user command line.
HOST_ARCH := $(shell dpkg --print-architecture 2>/dev/null || \
	uname -m | sed 's/x86_64/amd64/; s/aarch64/arm64/; s/armv7l/armhf/')
arch_field = $(shell awk '$$1 == "$(1)" {print $(2)}' cmake/architectures.txt)
TARGET_ARCHES := $(shell awk '!/^#/ {print $$1}' cmake/architectures.txt)
triplet = $(call arch_field,$(1),$$2)
qemu = $(shell awk '$$1 == "$(1)" {$$1 = $$2 = $$3 = $$4 = ""; sub(/^ */, ""); print}' cmake/architectures.txt)
CROSS_ARCHES := $(foreach arch,$(filter-out $(HOST_ARCH),$(TARGET_ARCHES)),\
	$(if $(shell command -v $(call triplet,$(arch))-g++),$(arch)))
# On a machine of the target's architecture, its builds are the native ones.
dynamic_preset = $(if $(filter $(1),$(HOST_ARCH)),default,$(1))
static_preset = $(if $(filter $(1),$(HOST_ARCH)),static,static-$(1))
folder = $(if $(filter default,$(1)),build,build-$(1))

# Configures the preset $(1) every time (a tenth of a second once its
# folder exists), so that WERROR, CMAKE_ARGS and the presets as they are now
# hold; CMake's report goes to FOLDER/configure.log, shown when it fails.
configure = mkdir -p $(call folder,$(1)) && $(CMAKE) --preset $(1) $(CMAKE_ARGS) \
	>$(call folder,$(1))/configure.log 2>&1 || { cat $(call folder,$(1))/configure.log >&2; exit 1; }
# Builds the target $(2) (the program by default) of the preset $(1)'s
# folder; a caller's job server is joined, and "Built target" lines go.
build_in = $(CMAKE) --build $(call folder,$(1)) $(if $(filter -j%,$(MAKEFLAGS)),,-j $(JOBS)) \
	$(if $(2),--target $(2)) $(if $(filter 1,$(V)),--verbose) | sed -u '/^\[ *[0-9]*%\] Built target /d'
# Without GoogleTest a build has no tests; say what to install, and stop.
check_framework = if [ -e $(1)/test-framework-missing ]; then cat $(1)/test-framework-missing >&2; exit 1; fi
# Runs the tests of the preset $(1), then says which did not run, and why.
# NO_SKIPS=1 fails on any skip that tests/skips-allowed.txt does not allow
# where SKIP_WHERE says the run is.
ifneq ($(filter-out x x0 x1,x$(strip $(NO_SKIPS))),)
$(error NO_SKIPS=$(NO_SKIPS) is neither 1 nor 0: NO_SKIPS=1 fails a test target on a test that did not run, NO_SKIPS=0 or an empty NO_SKIPS lets tests skip)
endif
run_tests = rm -f $(call folder,$(1))/junit.xml && { $(CTEST) --preset $(1) -j $(jobs); tests=$$?; \
	SKIP_WHERE='$(SKIP_WHERE)' sh tests/check_skips.sh \
	$(if $(filter 1,$(strip $(NO_SKIPS))),--gate) $(call folder,$(1))/junit.xml && [ $$tests = 0 ]; }
# The binary $(1) is for $(2), and with a third word, statically linked.
check_arch = readelf -h $(1) | grep -Eq '$(call arch_field,$(2),$$4)' && \
	{ readelf -l $(1) | grep -q 'program interpreter'; [ $$? = $(if $(3),1,0) ]; } || \
	{ echo "$(1) is not a $(if $(3),static )binary for $(2)" >&2; exit 1; }
# Stops a target that needs namespaces where none can be made, in a line.
need_namespaces = said=$$(sh tests/run-staged.sh --probe) || { [ -z "$$said" ] || \
	echo "make $@ needs namespaces, and $$said; README.md, \"Build, run and test\", says what runs here" >&2; exit 1; }

.PHONY: all help build build-tests run test demo check-kills test-sanitize lint static test-static \
	bench install uninstall deb check-packages dist clean clean-cache \
	$(foreach arch,$(TARGET_ARCHES),compile-$(arch) test-$(arch) static-$(arch) deb-$(arch) \
		bench-$(arch) test-board-$(arch) native-$(arch))

all: build

help:
	echo 'Everyday:'
	echo '  make                 build build/cpu-monitor'
	echo '  make run             run it on this machine'
	echo '  make demo            run it against staged readings of 45.3 °C and 1.8 GHz'
	echo '  make test            build and run every test (NO_SKIPS=1: no test may skip)'
	echo '  make help            this list'
	echo '  make install         install into PREFIX (/usr/local), below DESTDIR if given'
	echo '  make uninstall       remove what make install laid out'
	echo '  make deb             the Debian package for this machine, with its suite'
	echo 'For other machines (ARCH: $(TARGET_ARCHES)):'
	echo '  make test-ARCH       cross-build the suite and run it under qemu-user'
	echo '  make static-ARCH     a fully static binary (make static: all of them)'
	echo '  make deb-ARCH        the package for ARCH, with its suite, in a Debian 12 build root'
	echo '  make native-ARCH     a Pi owner'"'"'s steps in a Debian 12 root of ARCH under qemu-user'
	echo '  make test-board-ARCH Debian'"'"'s kernel on QEMU'"'"'s model of the board, the monitor tested there'
	echo 'Checks:'
	echo '  make test-sanitize   the suite under AddressSanitizer and UBSan'
	echo '  make test-static     the suite against every static build'
	echo '  make lint            clang++, clang-tidy and clang-format'
	echo '  make check-kills     a test killed at any moment leaves nothing'
	echo '  make check-packages  lintian, reprotest, autopkgtest and piuparts on every package'
	echo '  make bench           one run against the same program in plain C'
	echo 'Other:'
	echo '  make dist            the release tarball of this commit'
	echo '  make clean           remove the build folders'
	echo '  make clean-cache     remove the downloads and build roots kept in $(cache)'
	echo 'V=1 shows every command; JOBS=N sets the jobs (now $(JOBS)).'

build:
	$(call configure,default)
	+$(call build_in,default)

build-tests:
	$(call configure,default)
	+$(call build_in,default,suite)

run: build
	./build/cpu-monitor

test: build-tests
	$(call check_framework,build)
	$(call run_tests,default)

# The monitor against staged readings, for machines that have no sensors;
# where no namespace can be made, it says so before it builds anything.
demo:
	$(need_namespaces)
	$(call configure,default)
	+$(call build_in,default)
	sh tests/run-staged.sh -- build/cpu-monitor

# The suite's case that kills the tests' box, which `make test` runs too.
check-kills: build-tests
	$(need_namespaces)
	$(CTEST) --test-dir build -R '^Box\.' --no-tests=error --output-on-failure

test-sanitize:
	$(call configure,sanitize)
	+$(call build_in,sanitize,suite)
	$(call check_framework,build-sanitize)
	$(call run_tests,sanitize)

# Debian packages, built by Debian's tools from debian/ into build-deb/
# (this machine's) or build-deb-ARCH/ (in a Debian 12 build root). The
# board tests take the package as a file, built again only when what goes
# into it has changed.
package = V=$(V) JOBS=$(jobs) bash packaging/quiet.sh $(2)/build.log bash packaging/build-deb.sh $(1) $(2) && \
	ls $(2)/*.deb
deb_folder = $(if $(filter $(1),$(HOST_ARCH)),build-deb,build-deb-$(1))
deb_file = $(call deb_folder,$(1))/cpu-monitor_$(VERSION)_$(1).deb
package_inputs := $(shell find CMakeLists.txt src cmake debian doc packaging tests -type f)
# For each ARM target: compile-ARCH builds the suite for it, test-ARCH runs
# it, under the emulator unless this machine is of that architecture;
# static-ARCH is its fully static build; bench-ARCH builds what the
# benchmark runs.
define arch_rules
compile-$(1):
	$$(call configure,$$(call dynamic_preset,$(1)))
	+$$(call build_in,$$(call dynamic_preset,$(1)),suite)
	$$(call check_framework,$$(call folder,$$(call dynamic_preset,$(1))))
	$$(call check_arch,$$(call folder,$$(call dynamic_preset,$(1)))/cpu-monitor,$(1))

test-$(1): compile-$(1)
	$$(call run_tests,$$(call dynamic_preset,$(1)))

static-$(1):
	$$(call configure,$$(call static_preset,$(1)))
	+$$(call build_in,$$(call static_preset,$(1)))
	$$(call check_arch,$$(call folder,$$(call static_preset,$(1)))/cpu-monitor,$(1),static)

bench-$(1):
	$$(call configure,$$(call dynamic_preset,$(1)))
	+$$(call build_in,$$(call dynamic_preset,$(1)),benchmark)

# A Pi owner's steps, natively, in a Debian 12 root of ARCH under qemu-user.
native-$(1):
	bash packaging/native.sh $(1)

test-board-$(1): compile-$(1) static-$(1) $$(call deb_file,$(1))
	bash tests/board/test-board.sh $(1) $$(call folder,$$(call dynamic_preset,$(1))) \
		$$(call folder,$$(call static_preset,$(1))) $$(call deb_file,$(1))

deb-$(1):
	+$$(call package,$(1),$$(call deb_folder,$(1)))

$$(call deb_file,$(1)): $$(package_inputs)
	+$$(call package,$(1),$$(call deb_folder,$(1)))
endef
$(foreach arch,$(TARGET_ARCHES),$(eval $(call arch_rules,$(arch))))

static: $(foreach arch,$(filter $(HOST_ARCH) $(CROSS_ARCHES),$(TARGET_ARCHES)),static-$(arch))
	$(call configure,static)
	+$(call build_in,static)

test-static: static
	+$(call build_in,static,suite) $(foreach arch,$(CROSS_ARCHES),&& $(call build_in,static-$(arch),suite))
	$(call check_framework,build-static)
	$(call run_tests,static)
	$(foreach arch,$(CROSS_ARCHES),$(call run_tests,static-$(arch)) &&) true

# Not a test: measures one run of the monitor beside the same run in plain
# C, and fails when the monitor takes more than 1.05 times its instructions
# (bench/bench.sh, under staged readings); writes the table to build/bench/.
bench: $(foreach arch,$(CROSS_ARCHES),bench-$(arch))
	$(need_namespaces)
	$(call configure,default)
	+$(call build_in,default,benchmark)
	$(call configure,static)
	+$(call build_in,static,benchmark)
	mkdir -p build/bench
	sh tests/run-staged.sh -- sh bench/bench.sh $(or $(RUNS),100) $(CROSS_ARCHES) | tee build/bench/results.txt

# Installs the program and its manual page under $(PREFIX), below
# $(DESTDIR) when given. The tree's owner's install first brings the build
# up to date. Anyone else's, as root's after a user's build, builds
# nothing, so leaves no file of its own in the tree, and installs nothing
# from a build that is missing or older than the sources in src/.
own_tree := $(filter $(shell stat -c %u .),$(shell id -u))
install: $(if $(own_tree),build)
	$(if $(own_tree),,[ -e build/cpu-monitor ] && [ -z "$$(find src -newer build/cpu-monitor)" ] || { \
		echo "build/cpu-monitor is missing or older than its sources: run \`make\` first as the owner of $(CURDIR)" >&2; \
		exit 1; })
	DESTDIR="$(DESTDIR)" $(CMAKE) --install build --prefix "$(PREFIX)"
	chown --reference=build build/install_manifest.txt

# What the install lays out, so that the uninstall needs no build: give it
# the same PREFIX and DESTDIR. It leaves the folders.
installed = bin/cpu-monitor share/man/man1/cpu-monitor.1
uninstall:
	rm -f -- $(foreach file,$(installed),"$(DESTDIR)$(PREFIX)/$(file)")

DEB_ARCHES := $(filter-out $(HOST_ARCH),$(TARGET_ARCHES))
deb:
	+$(call package,$(HOST_ARCH),build-deb)
ifeq ($(filter $(HOST_ARCH),$(TARGET_ARCHES)),)
$(call deb_file,$(HOST_ARCH)): $(package_inputs)
	+$(call package,$(HOST_ARCH),build-deb)
endif

# Checks every package, each built under umask 022 unless it is newer than
# what goes into it (packaging/check-packages.sh).
check-packages: build-tests
	$(need_namespaces)
	+umask 022 && $(MAKE) $(foreach arch,$(HOST_ARCH) $(DEB_ARCHES),$(call deb_file,$(arch)))
	V=$(V) bash packaging/quiet.sh build/check-packages-root.log bash packaging/debian-root.sh path test
	bash packaging/check-packages.sh $(HOST_ARCH):build-deb $(foreach arch,$(DEB_ARCHES),$(arch):build-deb-$(arch))

# clang++ with warnings as errors, the suite included, then clang-tidy and
# clang-format.
lint:
	$(call configure,clang)
	+$(call build_in,clang,suite)
	clang-tidy -p build-clang --quiet --extra-arg=-fno-caret-diagnostics \
		$(wildcard src/*.cpp tests/harness.cpp)
	clang-format --dry-run -Werror $(wildcard src/*.[ch]pp tests/*.[ch]pp bench/*.c)

# The release tarball of the commit checked out: what a user without git
# builds from.
dist:
	git rev-parse --git-dir >/dev/null 2>&1 || { echo "make dist archives the commit checked out: it needs a git clone" >&2; exit 1; }
	mkdir -p build
	git archive --prefix=cpu-monitor-$(VERSION)/ -o build/cpu-monitor-$(VERSION).tar.gz HEAD
	echo build/cpu-monitor-$(VERSION).tar.gz

# What is fetched (the boards' packages, the build roots) is kept for the
# next run of any clone, until `make clean-cache`.
cache = $${XDG_CACHE_HOME:-$$HOME/.cache}/cpu-monitor
clean:
	rm -rf build build-* obj-*
clean-cache:
	rm -rf "$(cache)"
