# Two commands do all set-up on a fresh Debian 12 machine:
#   make run    installs what is missing, builds, and runs the server's main job
#   make test   installs what is missing, builds, starts the test peers, runs every test
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 10
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: all deps build release run test test-unit test-tsan fuzz fuzz-smoke bench clean

all: build

deps:
	@scripts/install-deps.sh test fuzz

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer; what the tests run on.
build: deps
	@cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DQV_WERROR=ON \
	  -DQV_SANITIZE='address;undefined' >/dev/null
	@cmake --build build -j $(JOBS) --target all qv_all_tests

release:
	@scripts/install-deps.sh build
	@cmake -S . -B build-release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-release -j $(JOBS)

run: release
	@scripts/run-main-job.sh build-release

# The concurrent tests again under ThreadSanitizer.
test-tsan: deps
	@cmake -S . -B build-tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target qv_mt_tests
	@cd build-tsan && ctest -L concurrent --output-on-failure -j $(JOBS) --no-tests=ignore

# libFuzzer builds of every fuzz target (clang).
fuzz: deps
	@CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DQV_FUZZ=ON -DQV_SANITIZE='address;undefined' >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target qv_fuzz_targets

# A short, time-bounded run of every fuzz target.
fuzz-smoke: fuzz
	@scripts/fuzz-smoke.sh build-fuzz $(FUZZ_SECONDS)

test-unit: build
	@scripts/start-test-peers.sh
	@cd build && ctest --output-on-failure -j $(JOBS)

# The main suite runs last, so its summary closes the output.
test: test-tsan fuzz-smoke test-unit

bench:
	@scripts/install-deps.sh bench
	@cmake -S . -B build-bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@echo "benchmarks built in build-bench/bench; see bench/README.md"

clean:
	rm -rf build build-release build-tsan build-fuzz build-bench
