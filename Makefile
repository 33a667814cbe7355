# Everyday commands; CMake does the building, CTest runs the tests.
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CTEST = ctest --output-on-failure -j $(JOBS) --test-dir

# Each build has a folder of its own: release, sanitizers, clang, AArch64.
configure = $(CMAKE) -S . -B $(1) -DCMAKE_BUILD_TYPE=$(2) $(3)
compile = $(CMAKE) --build $(1) -j $(JOBS)

FORMATTED = $(wildcard src/*.cpp src/*.hpp tests/*.cpp tests/*.hpp)

.PHONY: all build run test demo test-sanitize test-arm64 build-clang lint clean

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

build-clang:
	$(call configure,build-clang,Release,-DCMAKE_CXX_COMPILER=clang++)
	$(call compile,build-clang)

lint: build-clang
	clang-tidy -p build-clang --quiet src/*.cpp
	clang-format --dry-run -Werror $(FORMATTED)

clean:
	rm -rf build build-sanitize build-arm64 build-clang
