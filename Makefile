# The two set-up commands of a fresh machine: `make demo` and `make test`.
# `make macos-check` compiles the tree for macOS 13 on a Linux machine. The
# test build compiles the benchmarks too, so that none of them falls behind.
# `make sanitize` builds the tree and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in a folder of its own and runs every test.
BUILD ?= build
JOBS ?= $(shell getconf _NPROCESSORS_ONLN 2>/dev/null || echo 4)

.PHONY: all deps build test sanitize macos-check demo bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DKIRV_TESTS=ON -DKIRV_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Any report of either sanitizer fails the test that caused it: undefined
# behaviour stops the program as a memory fault does.
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
sanitize: deps
	@cmake -S . -B $(BUILD)-sanitize -G Ninja -DKIRV_TESTS=ON -DKIRV_BENCH=OFF \
		-DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)" \
		-DCMAKE_SHARED_LINKER_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_MODULE_LINKER_FLAGS="$(SANITIZE_FLAGS)" >/dev/null
	@cmake --build $(BUILD)-sanitize -j $(JOBS)
	@cd $(BUILD)-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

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
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-sanitize
