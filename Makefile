# `make demo` and `make test` set up everything they need on a fresh Debian 12 machine.
BUILD   ?= build
PYTHON  ?= /usr/bin/python3
JOBS    ?= $(shell nproc)

.PHONY: all deps build test unit e2e demo bench clean asan

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

unit: build
	ctest --test-dir $(BUILD) --output-on-failure

e2e: build
	$(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e

test: build
	ctest --test-dir $(BUILD) --output-on-failure
	$(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e

demo: build
	$(PYTHON) tests/demo/demo.py

bench: build
	bench/run.sh

# The extension built with AddressSanitizer and UndefinedBehaviorSanitizer, and chosen
# end-to-end tests run on it: `make asan ASAN_TESTS="tests/e2e/test_x.py ..."`. The
# sanitizers' reports land in build-asan/reports; any report fails the target.
ASAN_BUILD ?= build-asan
ASAN_TESTS ?= tests/e2e/test_transport_hostile.py tests/e2e/test_memory_caps.py tests/e2e/test_payload.py \
              tests/e2e/test_trace_context.py tests/e2e/test_lifecycle.py
asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DWYR_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target php_wyr wyr_dlopen_shim
	@rm -rf $(ASAN_BUILD)/reports && mkdir -p $(ASAN_BUILD)/reports
	WYR_TEST_EXTENSION=$(CURDIR)/$(ASAN_BUILD)/php_wyr.so \
	WYR_TEST_LD_PRELOAD="$(CURDIR)/$(ASAN_BUILD)/dlopen_shim.so $$(gcc -print-file-name=libasan.so)" \
	WYR_TEST_ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0:log_path=$(CURDIR)/$(ASAN_BUILD)/reports/asan" \
	WYR_TEST_UBSAN_OPTIONS="print_stacktrace=1:log_path=$(CURDIR)/$(ASAN_BUILD)/reports/ubsan" \
	$(PYTHON) -m pytest -q -p no:cacheprovider $(ASAN_TESTS)
	@if ls $(ASAN_BUILD)/reports/* >/dev/null 2>&1; then cat $(ASAN_BUILD)/reports/*; exit 1; fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
