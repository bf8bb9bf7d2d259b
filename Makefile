# The two commands a new user needs: `make run` and `make test`.
# Each installs what is missing (scripts/install-deps), then builds.

JOBS ?= $(shell nproc)
ADDR ?= 127.0.0.1:8080
FUZZ_SECONDS ?= 60

.PHONY: all deps build run test test-build bench fuzz clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUAYSIDE_TESTS=OFF
	cmake --build build -j $(JOBS)

run: build
	VELMOR_ADDR=$(ADDR) ./build/quayside

test-build: deps
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUAYSIDE_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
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

fuzz: deps
	CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAYSIDE_TESTS=OFF -DQUAYSIDE_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-test build-bench build-fuzz
