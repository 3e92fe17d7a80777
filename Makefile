# The user's commands: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests at once; most wait on peers and timers more than they compute.
TEST_JOBS ?= $(JOBS)
STATE ?= $(CURDIR)/.run/state
# The emulated Windows host (machine key for protected secrets) of this checkout.
WINHOST ?= $(CURDIR)/.run/win

# Sources per unity batch in the build folder (0: each target's in one). A
# tree built whole once, as CI's, compiles fastest in one batch a target; one
# edited in place rebuilds less with 8.
UNITY_BATCH ?= 8
# Optimisation of the test programs' own sources, not of the code they test.
TEST_OPTIMIZE ?= -O1

# The sanitizer builds and the fuzzers (`make asan`, `make tsan`, `make fuzz`)
# each have their own folder; they build with SAN_JOBS jobs.
SAN_JOBS ?= 2
# The sanitizer trees are built whole far more often than edited in place:
# each target's sources compile in one batch (0: no limit), which parses the
# headers and emits the templates they share once per target, not once per 8
# sources.
SAN_UNITY_BATCH ?= 0
SAN_CMAKE_ARGS = -DJUX_BENCH=OFF -DJUX_UNITY_BATCH=$(SAN_UNITY_BATCH) -DJUX_TEST_OPTIMIZE=$(TEST_OPTIMIZE)
SAN_TEST_JOBS ?= $(SAN_JOBS)
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
# Seconds of fuzzing per harness.
FUZZ_SECONDS ?= 60
# The TSan run's test targets (e.g. "lib_base_test jux_tun_test fuzz_h2_frames");
# the whole suite when empty, fuzz corpora included, but for the test programs
# named in TSAN_SKIP.
TSAN_TESTS ?=
TSAN_SKIP ?=
# More ctest arguments for the sanitizer runs (e.g. --rerun-failed).
CTEST_ARGS ?=

SANITIZERS := $(CURDIR)/tools/sanitizers
# GCC's AddressSanitizer finds a local used after its function returned only
# with detect_stack_use_after_return: a callback that keeps a test's local
# and runs after the test body has ended.
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	LSAN_OPTIONS=suppressions=$(SANITIZERS)/lsan.supp:print_suppressions=0
TSAN_ENV := TSAN_OPTIONS=suppressions=$(SANITIZERS)/tsan.supp:second_deadlock_stack=1:print_suppressions=0
empty :=
space := $(empty) $(empty)
HARNESSES = $(notdir $(wildcard fuzz/corpus/*))

.PHONY: deps run-deps configure build test run demo bench clean asan asan-build asan-test \
	fuzz-replay tsan tsan-build tsan-test fuzz

CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DJUX_UNITY_BATCH=$(UNITY_BATCH) -DJUX_TEST_OPTIMIZE=$(TEST_OPTIMIZE) >/dev/null

# Everything the build, the tests and their peers need.
deps:
	@tools/install-deps
	@tools/install-test-peers

# Only what building and running juxd and juxctl needs.
run-deps:
	@tools/install-deps run

configure: deps
	@$(CONFIGURE)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) --timeout 600

# juxd and juxctl alone: no test peers, no tests, fuzzers or benchmarks.
run: run-deps
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS) --target juxd juxctl
	@mkdir -p $(STATE)
	JUX_STATE_DIR=$(STATE) JUX_WIN_HOST=$(WINHOST) $(BUILD)/cmd/juxd/juxd $(ARGS)

# The end-to-end bed (client and node namespaces, real nodes, the site) with
# juxd running and signed in, and a shell in the client namespace: the
# Debian packages of its peers, and its own programs alone.
demo:
	@tools/install-deps
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS) --target jux_e2e_demo
	@$(BUILD)/tests/e2e/jux_e2e_demo

bench: build
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

# AddressSanitizer with UndefinedBehaviorSanitizer and LeakSanitizer: the
# whole suite, then every fuzz corpus replayed through its harness.
asan: asan-test fuzz-replay

asan-build: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJUX_SANITIZE=address \
	  $(SAN_CMAKE_ARGS) -DJUX_SKIP_TESTS= >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(SAN_JOBS) --target test-programs

asan-test: asan-build
	$(ASAN_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(SAN_TEST_JOBS) --timeout 600 -LE '^fuzz$$' $(CTEST_ARGS)

fuzz-replay: asan-build
	$(ASAN_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(SAN_TEST_JOBS) --timeout 600 -L '^fuzz$$' $(CTEST_ARGS)

# ThreadSanitizer: the whole suite, or only TSAN_TESTS. Either way the tree
# builds just the test programs that run.
tsan: tsan-test

tsan-build: deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJUX_SANITIZE=thread \
	  $(SAN_CMAKE_ARGS) -DJUX_SKIP_TESTS="$(subst $(space),;,$(strip $(TSAN_SKIP)))" >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(SAN_JOBS) --target $(if $(TSAN_TESTS),$(TSAN_TESTS),test-programs)

tsan-test: tsan-build
	$(TSAN_ENV) ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(SAN_TEST_JOBS) --timeout 600 \
	  $(if $(TSAN_TESTS),-L '^($(subst $(space),|,$(strip $(TSAN_TESTS))))$$') \
	  $(if $(strip $(TSAN_SKIP)),-LE '^($(subst $(space),|,$(strip $(TSAN_SKIP))))$$') $(CTEST_ARGS)

# Every harness for FUZZ_SECONDS, built with ASan, UBSan and coverage
# feedback. Inputs that reach new code collect in $(FUZZ_BUILD)/corpus; an
# input that finds a fault is left in $(FUZZ_BUILD)/crashes and stops the run.
fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJUX_SANITIZE=address \
	  -DJUX_FUZZ_COVERAGE=ON $(SAN_CMAKE_ARGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(SAN_JOBS) --target fuzzers
	@mkdir -p $(FUZZ_BUILD)/crashes
	@set -e; for h in $(HARNESSES); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$h; \
	  echo "fuzz: $$h for $(FUZZ_SECONDS)s"; \
	  $(ASAN_ENV) $(FUZZ_BUILD)/fuzz/fuzz_$$h -seconds=$(FUZZ_SECONDS) -out=$(FUZZ_BUILD)/corpus/$$h \
	    -crashes=$(FUZZ_BUILD)/crashes fuzz/corpus/$$h $(FUZZ_BUILD)/corpus/$$h; \
	done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
