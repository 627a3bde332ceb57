# Set-up, build and test in one command each. Run as root on a fresh Debian
# machine: every target first installs whatever it is missing, and only
# that (scripts/install-deps, one profile per target: `make run` needs no
# browser, no npm and no test tools).
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Warnings are errors wherever these targets build.
WERROR := -DPADDLEBALL_WERROR=ON
# Every folder a target builds in; `clean` removes them all.
BUILD_FOLDERS := build build-release build-asan build-tsan build-bench build-fuzz \
	build-portable-fenv build-package
# $(call configure,FOLDER,TESTS,FLAGS): configures FOLDER when it has not
# been, or was last with other flags (scripts/configure); TESTS is on, off,
# or keep (a new folder without the tests).
configure = @bash scripts/configure $(1) $(2) $(WERROR) $(3)
# Tests on, except where a target that needs none says keep.
TESTS = on
CONFIGURE = $(call configure,$(BUILD),$(TESTS),-DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS))
# $(call compile,FOLDER,CMAKE-BUILD-ARGS): builds without make's directory
# lines and without a line for each target that was already up to date, so
# that a build with nothing to do prints nothing.
compile = @bash -o pipefail -c 'cmake --build $(1) -j $(JOBS) $(2) -- --no-print-directory | \
	sed -u "/\] Built target /d; /\] Automatic MOC for target /d"'
# The install-deps profile each target needs (`make deps`: all of them).
DEPS = all
run spectate: TESTS = keep
run: DEPS = run
spectate: DEPS = spectate
build test test-quick test-release test-asan test-tsan test-portable-fenv: DEPS = test
bench: DEPS = bench
fuzz-smoke: DEPS = fuzz
package check-package: DEPS = package
format-check: DEPS = format
check-fresh: DEPS = fresh

.PHONY: all deps build run spectate test test-quick test-release test-asan test-tsan \
	test-portable-fenv fuzz-smoke bench package check-package format-check check-fresh clean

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
	@bash scripts/install-deps $(DEPS)

build: deps
	$(CONFIGURE)
	$(call compile,$(BUILD))

# Builds only the program, in a folder configured without the tests unless
# it has them already, and runs it: with nothing to build, what it prints
# is where the server listens.
run: deps
	$(CONFIGURE)
	$(call compile,$(BUILD),--target paddleball)
	@bash scripts/run-server $(BUILD)/app/paddleball

# The server publishing for spectators through a local nats-server, with
# the browser page (see scripts/spectate): MQTT on 127.0.0.1:1883, MQTT over
# WebSocket on 127.0.0.1:12383 path /mqtt, the page and its bridge on
# 127.0.0.1:12380, publishing user "paddleball" with a password made at each
# start. PADDLEBALL_SPECTATE_ADDRESS=ADDRESS (here or in the environment)
# listens on another address (0.0.0.0 every IPv4 one, :: every one); with
# PADDLEBALL_SPECTATE_CERT=PEM and PADDLEBALL_SPECTATE_KEY=PEM the page,
# its bridge and the broker's WebSocket use TLS. Ctrl+C ends the server,
# then the bridge, then the broker.
spectate: deps
	$(CONFIGURE)
	$(call compile,$(BUILD),--target paddleball paddleball_web)
	@bash scripts/spectate $(BUILD)/app/paddleball

# The tests on the fixed ports 12340/12345 each run in namespaces of their
# own where the machine allows it (tests/CMakeLists.txt; configure says
# which): then they run side by side, and beside any other run on this
# machine. Where it does not, they never run beside each other (CTest's
# RESOURCE_LOCK) nor beside another run on this machine: the whole run
# holds the lock that scripts/run-bench takes around its servers.
include scripts/ports-lock.env
PORTS_LOCK_UNLESS_ISOLATED = $$(grep -qx 'PADDLEBALL_TEST_ISOLATION:INTERNAL=namespaces' \
	CMakeCache.txt || echo flock $(PADDLEBALL_PORTS_LOCK))
RUN_TESTS = cmake -P scripts/check-test-limits.cmake $(BUILD) && \
	cd $(BUILD) && $(PORTS_LOCK_UNLESS_ISOLATED) ctest --output-on-failure -j $(JOBS)

test: build
	$(RUN_TESTS)

# The suite built as Release (-O3), where the optimiser finds warnings of
# its own.
test-release: deps
	@$(MAKE) --no-print-directory test BUILD=build-release BUILD_TYPE=Release

# The suite without the tests labelled `stress` (thousands of connections,
# floods, descriptor exhaustion): the one to run between edits.
test-quick: build
	$(RUN_TESTS) -LE stress

test-asan: deps
	@$(ASAN_ENV) $(MAKE) --no-print-directory test BUILD=build-asan CMAKE_FLAGS="-DPADDLEBALL_SANITIZE=address"

test-tsan: deps
	@$(TSAN_ENV) $(MAKE) --no-print-directory test BUILD=build-tsan CMAKE_FLAGS="-DPADDLEBALL_SANITIZE=thread"

# The number text tests once more with the floating-point environment set
# through <cfenv> (the branch that machines other than x86 take): only the
# library they need and the tests, in a build folder of their own.
test-portable-fenv: deps
	$(call configure,build-portable-fenv,on,-DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPADDLEBALL_PORTABLE_FLOAT_ENV=ON $(CMAKE_FLAGS))
	$(call compile,build-portable-fenv,--target number_text_test)
	build-portable-fenv/tests/number_text_test

fuzz-smoke: deps
	$(call configure,$(FUZZ_BUILD),on,-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPADDLEBALL_FUZZ=ON)
	$(call compile,$(FUZZ_BUILD),--target $(FUZZ_TARGETS))
	bash scripts/fuzz-smoke $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

bench: deps
	$(call configure,build-bench,off,-DCMAKE_BUILD_TYPE=Release -DPADDLEBALL_BUILD_BENCH=ON)
	$(call compile,build-bench)
	bash scripts/run-bench build-bench

# The Debian package, from a Release build of its own without the tests and
# with Debian's hardening flags: build-package/paddleball_<version>_<arch>.deb.
PACKAGE_FLAGS := DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
package: deps
	$(call configure,build-package,off,-DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS="$$($(PACKAGE_FLAGS) CPPFLAGS) $$($(PACKAGE_FLAGS) CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(PACKAGE_FLAGS) LDFLAGS)")
	$(call compile,build-package)
	cd build-package && rm -f paddleball_*.deb && cpack -G DEB

# The package, then what it installs checked against the expected files and
# by the desktop, AppStream, manual page and Debian validators.
check-package: package
	bash scripts/check-install build-package

# Whether every C++ file of the project is formatted as .clang-format says;
# lists what is not and fails then.
format-check: deps
	git ls-files -z -- '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror

# The README's `make run`, `make spectate` and `make test-quick`, one after
# the other as a newcomer runs them, in a clean Debian 12 root made with
# mmdebstrap from a clone of this tree's committed HEAD (scripts/fresh-root;
# its caches are in /var/cache/paddleball-fresh, outside the tree).
check-fresh: deps
	bash scripts/fresh-root

clean:
	rm -rf $(BUILD_FOLDERS)
