# Everyday commands over CMake presets, a build folder each; `make help` lists the `## ` comments.
MAKEFLAGS += --no-print-directory
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c
$(if $(filter 1,$(V)),,.SILENT:)
# Without make -jN, a job a core as far as memory goes: a test file's compile takes some 320 MB.
override JOBS := $(or $(JOBS),$(shell awk -v n=$$(nproc) \
	'/^MemAvailable:/ {m = int($$2 / 358400); print m < 1 ? 1 : m < n ? m : n}' /proc/meminfo))
ifneq ($(shell printf '%s\n' '$(subst ','"'"',$(JOBS))' | grep -Ex '[1-9][0-9]*'),$(JOBS))
$(error JOBS=$(JOBS) is not a number of jobs, 1 or more)
endif
jobs = $(or $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS))),$(JOBS))
# make -jN's job server serves the builds; a bare -j, which sets no limit, gets JOBS as plain make
# does.
job_server = $(filter-out -j,$(filter -j%,$(MAKEFLAGS)))
PREFIX ?= /usr/local
export WERROR ?= OFF
VERSION := $(shell awk -F'[()]' 'NR == 1 {print $$2}' debian/changelog)
cache = $${XDG_CACHE_HOME:-$$HOME/.cache}/cpu-monitor
ifneq ($(filter-out 0 1,$(strip $(NO_SKIPS))),)
$(error NO_SKIPS=$(NO_SKIPS) is neither 1 nor 0: NO_SKIPS=1 fails a test target on a test that \
	did not run, NO_SKIPS=0 or an empty NO_SKIPS lets tests skip)
endif
# The Debian release of every root, testbed and guest; without it, this machine's
# (packaging/debian-root.sh).
ifneq ($(DEBIAN_RELEASE),)
releases := $(shell awk '!/^\#/ {print $$1}' packaging/releases.txt)
ifeq ($(filter $(DEBIAN_RELEASE),$(releases)),)
$(error DEBIAN_RELEASE=$(DEBIAN_RELEASE) is not in packaging/releases.txt, whose releases are \
	$(releases))
endif
export DEBIAN_RELEASE
endif

HOST_ARCH := $(shell dpkg --print-architecture 2>/dev/null || \
	uname -m | sed 's/x86_64/amd64/; s/aarch64/arm64/; s/armv7l/armhf/; s/armv6l/armel/')
TARGET_ARCHES := $(shell awk '!/^#/ {print $$1}' cmake/architectures.txt)
arch_field = $(shell awk '$$1 == "$(1)" {print $$$(2)}' cmake/architectures.txt)
CROSS_ARCHES := $(filter-out $(HOST_ARCH),$(TARGET_ARCHES))
# Stops before a target starts when a command it needs is missing, naming its package.
need = sh packaging/need.sh "make $@" $(1)
cross_tools = $(if $(filter $(1),$(HOST_ARCH)),,$(call arch_field,$(1),2)-g++ \
	$(if $(2),$(call arch_field,$(1),5)))
# On a machine of the target's architecture, its builds are the native ones.
dynamic_preset = $(if $(filter $(1),$(HOST_ARCH)),default,$(1))
static_preset = $(if $(filter $(1),$(HOST_ARCH)),static,static-$(1))
folder = $(if $(filter default,$(1)),build,build-$(1))

# Configures the preset $(1) anew (0.1 s), so that WERROR, CMAKE_ARGS and the presets hold;
# builds $(2).
build = mkdir -p $(call folder,$(1)) && \
	{ cmake --preset $(1) $(CMAKE_ARGS) >$(call folder,$(1))/configure.log 2>&1 || \
	{ cat $(call folder,$(1))/configure.log >&2; exit 1; }; } && \
	cmake --build $(call folder,$(1)) $(if $(job_server),,-j $(jobs)) \
	$(if $(2),--target $(2)) $(if $(filter 1,$(V)),--verbose) | \
	sed -u '/^\[ *[0-9]*%\] Built target /d'
# The tests of the preset $(1), then the skips and why; NO_SKIPS=1 fails on one that SKIP_WHERE
# allows not.
run_tests = ! cat $(call folder,$(1))/test-framework-missing >&2 2>/dev/null && \
	rm -f $(call folder,$(1))/junit.xml && \
	{ ctest --preset $(1) -j $(jobs); tests=$$?; SKIP_WHERE='$(SKIP_WHERE)' \
	sh tests/check_skips.sh $(if $(filter 1,$(strip $(NO_SKIPS))),--gate) \
	$(call folder,$(1))/junit.xml && [ $$tests = 0 ]; }
# The program of the preset $(1) is for $(2), and with a third word, static.
check_arch = readelf -h $(call folder,$(1))/cpu-monitor | grep -Eq '$(call arch_field,$(2),4)' && \
	{ readelf -l $(call folder,$(1))/cpu-monitor | grep -q 'program interpreter'; \
	[ $$? = $(if $(3),1,0) ]; } || \
	{ echo "$(call folder,$(1))/cpu-monitor is not a $(if $(3),static )binary for $(2)" >&2; \
	exit 1; }
need_namespaces = said=$$(sh tests/run-staged.sh --probe) || { [ -z "$$said" ] || \
	echo "make $@ needs namespaces, and $$said;" \
	"README.md, \"Build, run and test\", says what runs here" >&2; exit 1; }
# The board tests take a package as a file, made again only when what goes into it has changed.
deb_folder = $(if $(filter $(1),$(HOST_ARCH)),build-deb,build-deb-$(1))
deb_file = $(call deb_folder,$(1))/cpu-monitor_$(VERSION)_$(1).deb
package = V=$(V) JOBS=$(jobs) bash packaging/quiet.sh $(call deb_folder,$(1))/build.log \
	bash packaging/build-deb.sh $(1) $(call deb_folder,$(1)) && ls $(call deb_folder,$(1))/*.deb
package_inputs := $(shell find CMakeLists.txt src cmake bench debian doc packaging tests -type f)
DEB_ARCHES := $(HOST_ARCH) $(filter-out $(HOST_ARCH),$(TARGET_ARCHES))
below_home = as a user without root, install below your home: make install PREFIX=\$$HOME/.local
# The architectures of the targets that take them all.
ARCHES ?= $(DEB_ARCHES)
ifneq ($(filter-out $(DEB_ARCHES),$(ARCHES)),)
$(error ARCHES names $(filter-out $(DEB_ARCHES),$(ARCHES)), not among $(DEB_ARCHES))
endif
chosen_cross = $(filter $(ARCHES),$(CROSS_ARCHES))
# What the chosen cross targets' suites need: their compilers and emulators.
cross_test_tools = $(foreach arch,$(chosen_cross),$(call cross_tools,$(arch),emulator))
# test-static's builds with their suites, and bench's builds: each list one command, for its `+`.
test_statics = $(foreach preset,static $(addprefix static-,$(chosen_cross)), \
	$(call build,$(preset),suite) && $(call run_tests,$(preset)) &&) true
bench_builds = $(foreach preset,default static $(chosen_cross), \
	$(call build,$(preset),cpu-monitor cpu-monitor-c) &&)
# A cross-built package is made again for another release than the last one's; a release that the
# mirror does not serve stops here, in a line.
release_mark = $(if $(filter-out $(HOST_ARCH),$(1)),$(call deb_folder,$(1))/debian-release)
# Only the owner's install builds; another's (root's) leaves no file in the tree, refuses a stale
# build.
own_tree := $(filter $(shell stat -c %u .),$(shell id -u))

.PHONY: build build-tests run demo test help install uninstall deb static test-static \
	test-sanitize lint check-kills check-packages bench dist clean clean-cache FORCE
## Everyday:
build: ## build build/cpu-monitor
	+$(call build,default)
build-tests:
	+$(call build,default,suite)
run: build ## run it on this machine
	./build/cpu-monitor
demo: ## run it against staged readings of 45.3 °C and 1.8 GHz
	$(need_namespaces)
	+$(call build,default)
	sh tests/run-staged.sh -- build/cpu-monitor
test: build-tests ## build and run every test (NO_SKIPS=1: no test may skip)
	$(call run_tests,default)
help: ## this list
	awk -F ':.*## ' '/^## / {print substr($$0, 4)} \
		/^[-a-z$$()1]+:.*## / {gsub(/\$$\(1\)/, "ARCH", $$1); \
		printf "  make %-15s %s\n", $$1 == "build" ? "" : $$1, $$2}' Makefile | \
		sed "s/@ARCHES@/$(TARGET_ARCHES)/; s|@CACHE@|$(cache)|; s/@JOBS@/$(JOBS)/; \
			s/@DEB_ARCHES@/$(DEB_ARCHES)/; \
			s/@RELEASE@/$$(bash packaging/debian-root.sh release 2>&1 | \
			sed 's/ /, Debian /')/"
install: $(if $(own_tree),build) ## install into PREFIX (/usr/local), below DESTDIR if given
	$(if $(own_tree),,[ -e build/cpu-monitor ] && \
		[ -z "$$(find src -newer build/cpu-monitor)" ] || { \
		echo "build/cpu-monitor is missing or older than its sources:" \
			"run \`make\` first as the owner of $(CURDIR)" >&2; \
		exit 1; })
	for dir in "$(DESTDIR)$(PREFIX)/bin" "$(DESTDIR)$(PREFIX)/share/man/man1"; do \
		while [ ! -e "$$dir" ]; do dir=$$(dirname "$$dir"); done; \
		[ -w "$$dir" ] || { echo "make install: cannot write $$dir; $(below_home)" >&2; \
			exit 1; }; done
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"
	chown --reference=build build/install_manifest.txt
uninstall: ## remove what make install laid out (give it the same PREFIX and DESTDIR)
	rm -f -- "$(DESTDIR)$(PREFIX)/bin/cpu-monitor" \
		"$(DESTDIR)$(PREFIX)/share/man/man1/cpu-monitor.1"
# A package build takes its jobs from JOBS, not from make's job server, so that make -n only
# shows it. A package without its source package beside it, which check-packages takes, is built
# again.
deb: ## the Debian package for this machine, with its suite
	$(call package,$(HOST_ARCH))
$(foreach arch,$(DEB_ARCHES),$(eval $(call deb_file,$(arch)): $$(package_inputs) \
	$(call release_mark,$(arch)) \
	$(if $(filter 2,$(words $(wildcard \
	$(addprefix $(call deb_folder,$(arch))/cpu-monitor_$(VERSION).,dsc tar.xz)))),,FORCE); \
	$$(call package,$(arch))))
build-deb-%/debian-release: FORCE
	release=$$(bash packaging/debian-root.sh release) && \
		bash packaging/debian-root.sh sources >/dev/null && \
		{ [ "$$release" = "$$(cat $@ 2>/dev/null)" ] || \
		{ mkdir -p $(@D) && echo "$$release" >$@; }; }

## For other machines (ARCH: @ARCHES@):
# A target whose prerequisites and help line would not fit in one line gets its help line alone.
define arch_rules
.PHONY: compile-$(1) test-$(1) static-$(1) native-$(1) test-board-$(1) deb-$(1)
compile-$(1):
	$$(call need,$(call cross_tools,$(1)))
	+$$(call build,$(call dynamic_preset,$(1)),suite)
	$$(call check_arch,$(call dynamic_preset,$(1)),$(1))
test-$(1): compile-$(1) ## cross-build the suite and run it under qemu-user
	$$(call need,$(call cross_tools,$(1),emulator))
	$$(call run_tests,$(call dynamic_preset,$(1)))
static-$(1): ## a fully static binary (make static: all of them)
	$$(call need,$(call cross_tools,$(1)))
	+$$(call build,$(call static_preset,$(1)))
	$$(call check_arch,$(call static_preset,$(1)),$(1),static)
deb-$(1): ## ARCH's package and its suite, by sbuild in a root of DEBIAN_RELEASE
deb-$(1): $(call release_mark,$(1))
	$$(call package,$(1))
native-$(1): ## a Pi owner's steps in a root of DEBIAN_RELEASE for ARCH under qemu-user
	V=$(V) bash packaging/quiet.sh build-native-$(1)/native.log bash packaging/native.sh $(1)
test-board-$(1): ## Debian's kernel on QEMU's model of the board, the monitor tested there
test-board-$(1): compile-$(1) static-$(1) $(call deb_file,$(1))
	bash tests/board/test-board.sh $(1) $(call folder,$(call dynamic_preset,$(1))) \
		$(call folder,$(call static_preset,$(1))) $(call deb_file,$(1))
endef
$(foreach arch,$(TARGET_ARCHES),$(eval $(call arch_rules,$(arch))))
static: $(foreach arch,$(filter $(HOST_ARCH) $(chosen_cross),$(TARGET_ARCHES)),static-$(arch))
	+$(call build,static)

## Checks:
test-sanitize: ## the suite under AddressSanitizer and UBSan
	+$(call build,sanitize,suite)
	$(call run_tests,sanitize)
test-static: static ## the suite against every static build
	$(call need,$(cross_test_tools))
	+$(test_statics)
lint: ## clang++, clang-tidy and clang-format
	$(call need,clang clang++ clang-tidy clang-format)
	+$(call build,clang,suite)
	clang-tidy -p build-clang --quiet --extra-arg=-fno-caret-diagnostics \
		$(wildcard src/*.cpp tests/harness.cpp)
	clang-format --dry-run -Werror $(wildcard src/*.[ch]pp tests/*.[ch]pp bench/*.c)
check-kills: build-tests ## a test killed at any moment leaves nothing
	$(need_namespaces)
	ctest --test-dir build -R '^Box\.' --no-tests=error --output-on-failure
check-packages: ## lintian, reprotest, autopkgtest and piuparts on every package of ARCHES
check-packages: build-tests
	$(need_namespaces)
	+umask 022 && $(MAKE) $(foreach arch,$(ARCHES),$(call deb_file,$(arch)))
	V=$(V) bash packaging/quiet.sh build/check-packages-root.log \
		bash packaging/debian-root.sh path test
	bash packaging/check-packages.sh \
		$(foreach arch,$(ARCHES),$(arch):$(call deb_folder,$(arch)))
bench: ## one run against the same in plain C (RUNS=N timed runs, 100 by default)
	$(call need,hyperfine valgrind strace /usr/bin/time $(cross_test_tools))
	$(need_namespaces)
	+$(bench_builds) mkdir -p build/bench
	sh tests/run-staged.sh -- sh bench/bench.sh $(or $(RUNS),100) $(chosen_cross) | \
		tee build/bench/results.txt

## Other:
dist: ## the release tarball of the commit checked out
	$(call need,git)
	git rev-parse --git-dir >/dev/null 2>&1 || { \
		echo "make dist archives the commit checked out: it needs a git clone" >&2; \
		exit 1; }
	mkdir -p build
	git archive --prefix=cpu-monitor-$(VERSION)/ -o build/cpu-monitor-$(VERSION).tar.gz HEAD
	echo build/cpu-monitor-$(VERSION).tar.gz
clean: ## remove the build folders
	rm -rf build build-* obj-*
clean-cache: ## remove the downloads and build roots kept in @CACHE@
	rm -rf "$(cache)"
## V=1 shows every command; JOBS=N sets the jobs (now @JOBS@); WERROR=ON stops on warnings;
## CMAKE_ARGS go to every configure; SKIP_WHERE=PLACE lets NO_SKIPS=1 allow that place's skips;
## DEBIAN_RELEASE=CODENAME (packaging/releases.txt) for the roots and boards (now @RELEASE@);
## ARCHES, of @DEB_ARCHES@, for check-packages, static, test-static and bench.
