# Everyday commands; CMake does the building.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all build run test demo clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/cpu-monitor

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The monitor against staged readings, for machines that have no sensors.
demo: build
	./$(BUILD)/tests/cpu-monitor-sandbox --temp 45300 --frequency 1800000

clean:
	rm -rf build build-*
