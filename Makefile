# Set-up, build and test in one command each. Run as root on a fresh Debian
# machine: every target first installs whatever is missing.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build run test test-asan test-tsan bench clean

all: build

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run-server $(BUILD)/app/paddleball

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DPADDLEBALL_SANITIZE=address"

test-tsan: deps
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DPADDLEBALL_SANITIZE=thread"

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPADDLEBALL_BUILD_TESTS=OFF -DPADDLEBALL_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	bash scripts/run-bench build-bench

clean:
	rm -rf build build-asan build-tsan build-bench
