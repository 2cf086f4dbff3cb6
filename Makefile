# `make demo` and `make test` set up everything they need on a fresh Debian 12 machine.
BUILD   ?= build
PYTHON  ?= /usr/bin/python3
JOBS    ?= $(shell nproc)

.PHONY: all deps build test test-engines unit e2e demo bench clean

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

# The end-to-end suite on PHP 7.4, 8.2 thread-safe and 8.4 (tests/engines/); the engines are
# built once into /var/cache/php-matrix.
test-engines: deps
	JOBS=$(JOBS) tests/engines/run

demo: build
	$(PYTHON) tests/demo/demo.py

bench: build
	bench/run.sh

clean:
	rm -rf $(BUILD) build-engines
