# `make demo` and `make test` set up everything they need on a fresh Debian 12 machine.
BUILD   ?= build
SANITIZE_BUILD ?= build-sanitize
INSTALLER_E2E = tests/e2e/test_installer.py tests/e2e/test_installer_faults.py tests/e2e/test_installer_real_php.py
PYTHON  ?= /usr/bin/python3
JOBS    ?= $(shell nproc)
# The builds make starts (cmake's, the targets that call make again) would otherwise print
# an "Entering directory" line for every folder, ahead of their own output.
MAKEFLAGS += --no-print-directory

.PHONY: all deps build format format-check test test-engines unit e2e demo bench bench-smoke clean asan installer-sanitized test-order fuzz test-memory test-valgrind test-long test-soak test-engine-suite

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

unit: build
	ctest --test-dir $(BUILD) --output-on-failure

# The end-to-end tests run side by side, TEST_JOBS at a time: at least four, since a test
# spends most of its time waiting on the processes and servers it starts, which leaves a
# small machine's cores half idle with one test per core.
TEST_JOBS ?= $(shell n=$(JOBS); echo $$(( n < 4 ? 4 : n )))

e2e: build
	$(PYTHON) -m pytest -q -p no:cacheprovider -n $(TEST_JOBS) tests/e2e

test: build
	ctest --test-dir $(BUILD) --output-on-failure
	$(PYTHON) -m pytest -q -p no:cacheprovider -n $(TEST_JOBS) tests/e2e

# The tests once more in another order: unit tests shuffled and repeated three times, the
# end-to-end tests last to first.
test-order: build
	$(BUILD)/tests/unit/wyr_unit_tests --gtest_repeat=3 --gtest_shuffle
	$(BUILD)/tests/unit/wyr_pure_tests --gtest_repeat=3 --gtest_shuffle
	$(BUILD)/tests/unit/installer_unit_tests --gtest_repeat=3 --gtest_shuffle
	WYR_TEST_ORDER=reverse $(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e

# The installer's unit and end-to-end tests against a build under AddressSanitizer and UBSan.
installer-sanitized: build
	@cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DWYR_SANITIZE_INSTALLER=ON >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target installer installer_unit_tests
	$(SANITIZE_BUILD)/tests/unit/installer_unit_tests
	WYR_INSTALLER=$(CURDIR)/$(SANITIZE_BUILD)/installer $(PYTHON) -m pytest -q -p no:cacheprovider $(INSTALLER_E2E)

# The end-to-end suite on PHP 7.4, 8.2 thread-safe and 8.4 (tests/engines/); the engines are
# built once into /var/cache/php-matrix.
test-engines: deps
	JOBS=$(JOBS) TEST_JOBS=$(TEST_JOBS) tests/engines/run

demo: build
	$(PYTHON) tests/demo/demo.py

bench: build
	bench/run.sh

# Every benchmark in a short form (small sizes, few rounds; the figures mean nothing): fails
# when one of them no longer runs to its end.
bench-smoke: build
	WYR_BENCH_SMOKE=1 bench/run.sh

# The extension built with AddressSanitizer and UndefinedBehaviorSanitizer, and chosen
# end-to-end tests run on it: `make asan ASAN_TESTS="tests/e2e/test_x.py ..."`. The
# sanitizers' reports land in build-asan/reports; any error report fails the target (the
# runtime's warnings about PHP's fiber stack switches, which it cannot follow, do not).
ASAN_BUILD ?= build-asan
ASAN_TESTS ?= tests/e2e/test_transport_hostile.py tests/e2e/test_memory_caps.py tests/e2e/test_payload.py \
              tests/e2e/test_trace_context.py tests/e2e/test_lifecycle.py
asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DWYR_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target php_wyr wyr_dlopen_shim wyr_resolver_probe
	@rm -rf $(ASAN_BUILD)/reports && mkdir -p $(ASAN_BUILD)/reports
	WYR_TEST_EXTENSION=$(CURDIR)/$(ASAN_BUILD)/php_wyr.so \
	WYR_TEST_RESOLVER_PROBE=$(CURDIR)/$(ASAN_BUILD)/resolver_probe \
	WYR_TEST_LD_PRELOAD="$(CURDIR)/$(ASAN_BUILD)/dlopen_shim.so $$(gcc -print-file-name=libasan.so)" \
	WYR_TEST_ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0:log_path=$(CURDIR)/$(ASAN_BUILD)/reports/asan" \
	WYR_TEST_UBSAN_OPTIONS="print_stacktrace=1:log_path=$(CURDIR)/$(ASAN_BUILD)/reports/ubsan" \
	$(PYTHON) -m pytest -q -p no:cacheprovider $(ASAN_TESTS)
	@if grep -l -E "ERROR|runtime error" $(ASAN_BUILD)/reports/* >/dev/null 2>&1; then cat $(ASAN_BUILD)/reports/*; exit 1; fi

# ---- reliability ---------------------------------------------------------------------
# Every PHP process of the end-to-end suite under memcheck, then the whole suite on the
# sanitizer build; both run the suite in parallel.
MEMORY_JOBS ?= 6
test-memory: build
	$(MAKE) test-valgrind
	$(MAKE) asan ASAN_TESTS="-n $(MEMORY_JOBS) tests/e2e"
	$(MAKE) asan ASAN_TESTS="-n $(MEMORY_JOBS) tests/long/test_random_programs.py"

test-valgrind: build
	WYR_TEST_VALGRIND=1 $(PYTHON) -m pytest -q -p no:cacheprovider -n $(MEMORY_JOBS) -rs tests/e2e

# libFuzzer targets, built with clang in their own tree; each runs FUZZ_SECONDS.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 4
fuzz: deps
	@cmake -S tests/fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	$(PYTHON) tests/fuzz/run.py $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

# PHP 8.2's own tests (Zend/tests, ext/standard/tests) with the agent, and those that do not
# pass again alone, ENGINE_SUITE_JOBS workers; fails on a test the agent breaks that
# tests/engine_suite/known.txt does not explain. ENGINE_SUITE_ARGS takes the runner's
# options (other folders).
ENGINE_SUITE_JOBS ?= $(JOBS)
ENGINE_SUITE_ARGS ?=
test-engine-suite: build
	$(PYTHON) tests/engine_suite/run.py --jobs $(ENGINE_SUITE_JOBS) $(ENGINE_SUITE_ARGS)

# The long checks: the engine's own tests with and without the agent, the exporter chaos
# soak, random PHP programs, a real application, and the fuzzers' budget.
test-long: build
	$(MAKE) test-engine-suite
	$(MAKE) test-soak
	$(MAKE) fuzz

# The long checks under tests/long alone: the exporter chaos soak, random PHP programs,
# random curl programs and Guzzle and Symfony HttpClient scripts (the request heads sent
# compared byte for byte), and MediaWiki, each with and without the agent.
test-soak: build
	$(PYTHON) -m pytest -q -p no:cacheprovider -rP -n 3 tests/long

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) build-engines

# The C and C++ sources in the tree's one style (.clang-format; Debian 12's clang-format 14).
FORMAT_FILES = $(shell git ls-files '*.c' '*.cpp' '*.h')
CLANG_FORMAT ?= clang-format-14

format: deps
	@$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check: deps
	@$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_FILES) && echo "format: $(words $(FORMAT_FILES)) files in the tree's style"
