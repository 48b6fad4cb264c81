# The two set-up commands of a fresh machine: `make demo` and `make test`.
# `make macos-check` compiles the tree for macOS 13 on a Linux machine. The
# test build compiles the benchmarks too, so that none of them falls behind.
BUILD ?= build
JOBS ?= $(shell getconf _NPROCESSORS_ONLN 2>/dev/null || echo 4)

.PHONY: all deps build test macos-check demo bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DKIRV_TESTS=ON -DKIRV_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

macos-check: build
	@scripts/macos-check $(BUILD)
	@cd $(BUILD) && ctest --output-on-failure -R '^Style\.MacosCheck$$'

demo: build
	@scripts/demo $(BUILD)/src/kirv/kirv

bench:
	@scripts/install-deps --bench
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIRV_TESTS=OFF -DKIRV_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@scripts/bench $(BUILD)-bench

clean:
	rm -rf $(BUILD) $(BUILD)-bench
