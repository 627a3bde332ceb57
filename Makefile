# Set-up, build and test in one command each. Run as root on a fresh Debian
# machine: every target first installs whatever is missing.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Warnings are errors wherever these targets build.
WERROR := -DPADDLEBALL_WERROR=ON
CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WERROR) $(CMAKE_FLAGS)

.PHONY: all deps build run test test-asan test-tsan fuzz-smoke bench clean

# Under the sanitizers every report fails the run: the process that makes it,
# a test or a server that a test started, stops at the first report with
# status 66, which neither the program nor the tests use otherwise (the tests
# check the server's exit status). The suppression files hold only proven
# false reports from libraries, each with its reason.
SANITIZER_SUPP := $(CURDIR)/tests/sanitizers
ASAN_ENV := ASAN_OPTIONS=halt_on_error=1:exitcode=66:detect_leaks=1:check_initialization_order=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=66 \
	LSAN_OPTIONS=exitcode=66:suppressions=$(SANITIZER_SUPP)/lsan.supp
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$(SANITIZER_SUPP)/tsan.supp

# The libFuzzer targets, built with clang in their own folder and each run
# for FUZZ_SECONDS; a finding stops the run with a non-zero status and leaves
# its input as build-fuzz/crash-* (or timeout-*, oom-*).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := number_text_fuzz line_framing_fuzz

all: build

deps:
	@bash scripts/install-deps

build: deps
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS)

# Configures like build but builds only the program it runs.
run: deps
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target paddleball
	@bash scripts/run-server $(BUILD)/app/paddleball

test: build
	cmake -P scripts/check-test-limits.cmake $(BUILD)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	$(ASAN_ENV) $(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DPADDLEBALL_SANITIZE=address"

test-tsan: deps
	$(TSAN_ENV) $(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DPADDLEBALL_SANITIZE=thread"

fuzz-smoke: deps
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WERROR) -DPADDLEBALL_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)
	@for t in $(FUZZ_TARGETS); do \
	  dict=tests/fuzz/$${t%_fuzz}.dict; corpus=$(FUZZ_BUILD)/corpus/$$t; mkdir -p $$corpus; \
	  echo "fuzz-smoke: $$t for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/tests/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=30 -print_final_stats=1 \
	    -dict=$$dict -artifact_prefix=$(FUZZ_BUILD)/ $$corpus 2> $(FUZZ_BUILD)/$$t.log \
	    || { tail -n 60 $(FUZZ_BUILD)/$$t.log; echo "fuzz-smoke: $$t failed"; exit 1; }; \
	  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done)' $(FUZZ_BUILD)/$$t.log; \
	done

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release $(WERROR) -DPADDLEBALL_BUILD_TESTS=OFF -DPADDLEBALL_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	bash scripts/run-bench build-bench

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
