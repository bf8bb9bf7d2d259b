# The two commands a new user needs: `make run` and `make test`.
# Each installs what is missing (scripts/install-deps), then builds.

JOBS ?= $(shell nproc)
ADDR ?= 127.0.0.1:8080
FUZZ_SECONDS ?= 60

.PHONY: all deps build run sanitizer-tree test test-build bench fuzz clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUAYSIDE_TESTS=OFF
	cmake --build build -j $(JOBS)

run: build
	VELMOR_ADDR=$(ADDR) ./build/quayside

# One sanitizer tree serves the tests and the fuzz targets: clang with
# AddressSanitizer, UndefinedBehaviorSanitizer and the fuzzer's coverage hooks,
# so the code under test is compiled once for both. The tests' own sources are
# compiled without optimisation: they are much of the build and little of the run.
sanitizer-tree: deps
	cmake -S . -B build-test -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
	  -DQUAYSIDE_SANITIZE=ON -DQUAYSIDE_FUZZ=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DQUAYSIDE_TEST_CXX_FLAGS=-O0

test-build: sanitizer-tree
	cmake --build build-test -j $(JOBS)

test: test-build
	cd build-test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

bench:
	@scripts/install-deps --bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUAYSIDE_TESTS=OFF -DQUAYSIDE_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	bench/run.sh build-bench

fuzz: sanitizer-tree
	cmake --build build-test -j $(JOBS) --target fuzz_targets
	fuzz/run.sh build-test $(FUZZ_SECONDS)

clean:
	rm -rf build build-test build-bench
