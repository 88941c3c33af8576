# Two commands do all set-up on a fresh Debian machine:
#   make run    installs what is missing, builds the two programs, and runs the server's main job
#   make test   installs what is missing, builds, starts the test peers, runs every test
JOBS ?= $(shell nproc)
# The fuzz run's whole budget in seconds, shared by every target (see scripts/fuzz-smoke.sh).
FUZZ_SECONDS ?= 60
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
# Unity builds: eight sources a unit (the files that can't share a unit are QV_UNITY_SKIP in
# cmake/qv.cmake). The Release, Debug ASan+UBSan and ThreadSanitizer builds are unity builds; the
# clang fuzz build is not, so that it still compiles every library source it needs on its own
# and a source that leaves out an #include it uses fails there (in a unit, an earlier file's
# #include would hide it).
UNITY := -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8
export JOBS FUZZ_SECONDS

.PHONY: all deps build release run test test-unit test-tsan build-tsan run-tsan fuzz fuzz-smoke \
  run-fuzz peers stop-peers run-unit bench clean

all: build

deps:
	@scripts/install-deps.sh test fuzz

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, a unity build; what the
# tests run on.
build: deps
	@cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DQV_WERROR=ON \
	  -DQV_SANITIZE='address;undefined' $(UNITY) >/dev/null
	@cmake --build build -j $(JOBS) --target all qv_all_tests

# Only the two programs and what they link, optimised, as a unity build.
release:
	@scripts/install-deps.sh build
	@cmake -S . -B build-release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release $(UNITY) >/dev/null
	@cmake --build build-release -j $(JOBS) --target QvServer jix_worker

run: release
	@scripts/run-main-job.sh build-release

# The concurrent tests again under ThreadSanitizer, a unity build: only their programs and
# libraries are built.
build-tsan: deps
	@cmake -S . -B build-tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread $(UNITY) >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target qv_mt_tests
run-tsan:
	@cd build-tsan && ctest -L concurrent --output-on-failure -j $(JOBS) --no-tests=ignore
test-tsan: build-tsan
	@$(MAKE) --no-print-directory run-tsan

# libFuzzer builds of every fuzz target (clang), and nothing else; a unit a source (see UNITY).
fuzz: deps
	@CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DQV_FUZZ=ON -DQV_SANITIZE='address;undefined' >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target qv_fuzz_targets

# A short run of every fuzz target within one budget of FUZZ_SECONDS, JOBS at once.
run-fuzz:
	@scripts/fuzz-smoke.sh build-fuzz $(FUZZ_SECONDS) $(JOBS)
fuzz-smoke: fuzz
	@$(MAKE) --no-print-directory run-fuzz

peers:
	@scripts/start-test-peers.sh
stop-peers:
	@scripts/stop-test-peers.sh

run-unit:
	@cd build && ctest --output-on-failure -j $(JOBS)
test-unit: build peers
	@$(MAKE) --no-print-directory run-unit

# Every stage timed; the main suite runs last, so its summary closes the output.
test:
	@MAKE="$(MAKE)" scripts/make-test.sh

bench:
	@scripts/install-deps.sh bench
	@cmake -S . -B build-bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@echo "benchmarks built in build-bench/bench; see bench/README.md"

clean:
	rm -rf build build-release build-tsan build-fuzz build-bench
