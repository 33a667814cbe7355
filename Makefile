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
configure = $(CMAKE) -S . -B $(1) -DCMAKE_BUILD_TYPE=$(2) -DCPU_MONITOR_WERROR=$(WERROR) \
	$(CMAKE_ARGS) $(3)
# A recipe line that compiles starts with + so that the build's own make
# gets the job server.
compile = $(CMAKE) --build $(1) $(if $(filter -j%,$(MAKEFLAGS)),,-j $(JOBS))
# Runs the tests of the build folder $(1), writing ctest's JUnit report
# there. With NO_SKIPS=1, a test that did not run fails the target, named,
# unless SKIPS_ALLOWED, an extended regular expression, matches its whole
# name.
run_tests = rm -f $(1)/junit.xml && $(CTEST) $(1) --output-junit junit.xml \
	$(if $(filter-out 0,$(NO_SKIPS)),&& SKIPS_ALLOWED='$(value SKIPS_ALLOWED)' \
	sh tests/check_skips.sh $(1)/junit.xml)
# Without GoogleTest a build has no tests; say what to install, and stop.
check_framework = @if [ -e $(1)/test-framework-missing ]; then \
	cat $(1)/test-framework-missing >&2; exit 1; fi

FORMATTED = $(wildcard src/*.cpp src/*.hpp tests/*.cpp tests/*.hpp bench/*.cpp bench/*.c)

# The architectures, by Debian's names: this machine's, and the two ARM
# targets, each with its GNU triplet and what `file` says of its binaries.
HOST_ARCH := $(shell dpkg --print-architecture 2>/dev/null || \
	uname -m | sed 's/x86_64/amd64/; s/aarch64/arm64/; s/armv7l/armhf/')
TARGET_ARCHES = arm64 armhf
triplet.arm64 = aarch64-linux-gnu
triplet.armhf = arm-linux-gnueabihf
elf.arm64 = ARM aarch64
elf.armhf = 32-bit LSB .*ARM, EABI5
qemu.arm64 = qemu-aarch64
qemu.armhf = qemu-arm
# The host's own architecture builds natively; any other needs its cross
# compiler, and runs under its emulator.
toolchain = $(if $(filter $(1),$(HOST_ARCH)),,-DCMAKE_TOOLCHAIN_FILE=cmake/$(triplet.$(1)).cmake)
emulator = $(if $(filter $(1),$(HOST_ARCH)),,$(qemu.$(1)) -L /usr/$(triplet.$(1)))
CROSS_ARCHES := $(foreach arch,$(filter-out $(HOST_ARCH),$(TARGET_ARCHES)),\
	$(if $(shell command -v $(triplet.$(arch))-g++),$(arch)))

# Debian packages: with the hardening that Debian's own builds use, modes
# that do not follow the builder's umask, and the changelog's date as every
# time stamp, so that the bytes are the same whoever builds them, wherever
# and whenever.
DEB_FLAGS = -DCPU_MONITOR_DEBIAN=ON -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr \
	"-DCMAKE_CXX_FLAGS=-fstack-protector-strong -D_FORTIFY_SOURCE=2" \
	"-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro -Wl,-z,now"
SOURCE_DATE_EPOCH ?= $(shell date -u +%s -d "$$(sed -n 's/^ -- .*>  //p' packaging/changelog | head -n 1)")
package = export SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH) && \
	$(call configure,$(1),Release,$(DEB_FLAGS) $(2)) && $(call compile,$(1)) && \
	cd $(1) && cpack -G DEB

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

test-$(1): compile-$(1)
	$$(call run_tests,build-$(1))

test-board-$(1): compile-$(1) static-$(1) deb-$(1)
	bash tests/board/test-board.sh $(1) build-$(1) build-static-$(1) build-deb-$(1)

static-$(1):
	$$(call configure,build-static-$(1),Release,-DCPU_MONITOR_STATIC=ON $$(call toolchain,$(1)))
	+$$(call compile,build-static-$(1))
	file -L build-static-$(1)/cpu-monitor | grep '$$(elf.$(1))' | grep -q 'statically linked'

bench-$(1):
	$$(call configure,build-$(1),Release,$$(call toolchain,$(1)))
	+$$(call compile,build-$(1)) --target cpu-monitor cpu-monitor-c

deb-$(1):
	+$$(call package,build-deb-$(1),$$(call toolchain,$(1)))
	@ls build-deb-$(1)/*.deb
endef
$(foreach arch,$(TARGET_ARCHES),$(eval $(call arch_rules,$(arch))))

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
# when that is given, for a staged install. It installs what `make` built,
# and builds only where there is no build yet: a root install after a
# user's build neither rebuilds nor leaves a file of root's in the tree, as
# the manifest that the install writes there is given to the tree's owner.
install: $(if $(wildcard build/cpu-monitor),,build)
	DESTDIR="$(DESTDIR)" $(CMAKE) --install build --prefix "$(PREFIX)"
	chown --reference=build build/install_manifest.txt

# The manifest lists the installed paths without DESTDIR, one a line, the
# last without a newline; give the same DESTDIR as to the install.
uninstall:
	DESTDIR="$(DESTDIR)" sh -c 'while IFS= read -r file || [ -n "$$file" ]; do \
		rm -f -- "$$DESTDIR$$file"; done' <build/install_manifest.txt

# The Debian package for this machine's architecture; deb-arm64 and
# deb-armhf build those of the ARM targets.
deb:
	+$(call package,build-deb)
	@ls build-deb/*.deb

# Builds every package there is a compiler for, and checks each: lintian,
# contents, a second build from another folder at another time under another
# umask, the binary's three lines in the sandbox; the native one is also
# installed into a throw-away root and put through the end-to-end tests.
check-packages: build deb $(foreach arch,$(CROSS_ARCHES),deb-$(arch))
	bash packaging/check-packages.sh $(HOST_ARCH):build-deb: \
		$(foreach arch,$(CROSS_ARCHES),"$(arch):build-deb-$(arch):$(call emulator,$(arch))")

build-clang lint: WERROR = ON
build-clang:
	$(call configure,build-clang,Release,-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)
	+$(call compile,build-clang)

lint: build-clang
	clang-tidy -p build-clang --quiet src/*.cpp tests/sandbox*.cpp
	clang-format --dry-run -Werror $(FORMATTED)

clean:
	rm -rf build build-sanitize build-clang build-static build-deb \
		$(foreach arch,$(TARGET_ARCHES),build-$(arch) build-static-$(arch) build-deb-$(arch) \
		build-board-$(arch))
