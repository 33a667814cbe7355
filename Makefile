# Everyday commands; CMake does the building, CTest runs the tests.
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CTEST = ctest --output-on-failure -j $(JOBS) --test-dir

# Each build has a folder of its own: release, sanitizers, clang, AArch64.
configure = $(CMAKE) -S . -B $(1) -DCMAKE_BUILD_TYPE=$(2) $(3)
compile = $(CMAKE) --build $(1) -j $(JOBS)

FORMATTED = $(wildcard src/*.cpp src/*.hpp tests/*.cpp tests/*.hpp bench/*.cpp)

HAVE_ARM64 := $(shell command -v aarch64-linux-gnu-g++ >/dev/null && echo yes)

PREFIX ?= /usr/local

.PHONY: all build run test demo test-sanitize test-arm64 build-clang lint \
	static static-host test-static bench install uninstall deb deb-arm64 check-packages \
	clean

all: build

build:
	$(call configure,build,Release)
	$(call compile,build)

run: build
	./build/cpu-monitor

test: build
	$(CTEST) build

# The monitor against staged readings, for machines that have no sensors.
demo: build
	./build/tests/cpu-monitor-sandbox --temp 45300 --frequency 1800000

test-sanitize:
	$(call configure,build-sanitize,RelWithDebInfo,-DCPU_MONITOR_SANITIZE=ON)
	$(call compile,build-sanitize)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		$(CTEST) build-sanitize

test-arm64:
	$(call configure,build-arm64,Release,-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
	$(call compile,build-arm64)
	file build-arm64/cpu-monitor | grep -q 'ARM aarch64'
	$(CTEST) build-arm64

# Fully static executables: for the host, and for AArch64 where the cross
# compiler is installed.
static-host:
	$(call configure,build-static,Release,-DCPU_MONITOR_STATIC=ON)
	$(call compile,build-static)

static: static-host
ifeq ($(HAVE_ARM64),yes)
	$(call configure,build-static-arm64,Release,-DCPU_MONITOR_STATIC=ON -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
	$(call compile,build-static-arm64)
endif

test-static: static
	$(CTEST) build-static
ifeq ($(HAVE_ARM64),yes)
	$(CTEST) build-static-arm64
endif

# Not a test: measures one run of the release and the static build against
# /bin/true and cat, in the sandbox, and writes the table to build/bench/.
bench: build static-host
	./build/tests/cpu-monitor-sandbox -- ./build/bench/cpu-monitor-bench \
		--runs $(or $(RUNS),300) --out build/bench \
		cpu-monitor=build/cpu-monitor \
		"cpu-monitor (static)=build-static/cpu-monitor"

# Installs the program and its manual page under $(PREFIX), below $(DESTDIR)
# when that is given, for a staged install.
install: build
	$(CMAKE) --install build --prefix $(PREFIX)

# The manifest lists the installed paths without DESTDIR; give the same
# DESTDIR as to the install.
uninstall:
	sed 's|^|$(DESTDIR)|' build/install_manifest.txt | xargs -r rm -f --

# Debian packages, from a native and from a cross build, with the hardening
# that Debian's own builds use.
DEB_FLAGS = -DCPU_MONITOR_DEBIAN=ON -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr \
	"-DCMAKE_CXX_FLAGS=-fstack-protector-strong -D_FORTIFY_SOURCE=2" \
	"-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro -Wl,-z,now"

deb:
	$(call configure,build-deb,Release,$(DEB_FLAGS))
	$(call compile,build-deb)
	cd build-deb && cpack -G DEB
	@ls build-deb/*.deb

deb-arm64:
	$(call configure,build-deb-arm64,Release,$(DEB_FLAGS) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
	$(call compile,build-deb-arm64)
	cd build-deb-arm64 && cpack -G DEB
	@ls build-deb-arm64/*.deb

# Builds both packages, checks them with lintian, installs the native one
# and runs it in the sandbox, then removes it. Needs root.
check-packages: build deb deb-arm64
	bash packaging/check-packages.sh

build-clang:
	$(call configure,build-clang,Release,-DCMAKE_CXX_COMPILER=clang++)
	$(call compile,build-clang)

lint: build-clang
	clang-tidy -p build-clang --quiet src/*.cpp
	clang-format --dry-run -Werror $(FORMATTED)

clean:
	rm -rf build build-sanitize build-arm64 build-clang build-static \
		build-static-arm64 build-deb build-deb-arm64
