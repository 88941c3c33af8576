# Two commands do all set-up on a fresh Debian machine:
#   make run    installs what is missing, builds the two programs, and runs the server's main job
#   make test   installs what is missing, builds, starts the test peers, runs every test
JOBS ?= $(shell nproc)
# The fuzz run's whole budget in seconds, shared by every target (see scripts/fuzz-smoke.sh).
FUZZ_SECONDS ?= 60
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
# Unity builds: eight sources a unit (the files that can't share a unit are QV_UNITY_SKIP in
# cmake/qv.cmake). Every build is one.
UNITY := -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8
# clang compiles the Debug ASan+UBSan build; gcc the Release and ThreadSanitizer builds and the
# warnings of `make warnings`. Named in the cache, so that a build folder gcc configured earlier
# is configured again for clang.
CLANG := -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
export JOBS FUZZ_SECONDS

.PHONY: all deps configure build warnings check-warnings release check-release run test test-unit test-tsan \
  build-tsan configure-tsan compile-tsan run-tsan fuzz fuzz-smoke run-fuzz build-all peers \
  stop-peers run-unit bench clean

all: build

deps:
	@scripts/install-deps.sh test fuzz

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, a unity build; what the
# tests run on. clang compiles it: unoptimised and instrumented, it writes the code in well under
# half the time gcc takes. gcc's own warnings on the same units come from `make warnings`. Its
# libraries carry libFuzzer's coverage instrumentation as well (QV_FUZZ), so that the libFuzzer
# programs of `make fuzz` link the same libraries and no second build compiles them again.
configure: deps
	@cmake -S . -B build $(CMAKE_COMMON) $(CLANG) -DCMAKE_BUILD_TYPE=Debug \
	  -DQV_WERROR=ON -DQV_SANITIZE='address;undefined' -DQV_FUZZ=ON $(UNITY) >/dev/null
build: configure
	@cmake --build build -j $(JOBS) --target all qv_all_tests

# gcc's diagnostics, as errors, on every unit of every target the Debug build has (tests, fuzz
# replay drivers and tools too), configured as that build; the units are checked and no code is
# written (QV_SYNTAX_ONLY), so it costs a fifth of a full compile. TSAN_CHECKED names a gcc
# ThreadSanitizer build (build-tsan, -Werror too) whose units are then not checked again
# (`make test` does so; see scripts/warnings-units.sh).
TSAN_CHECKED ?=
warnings: deps
	@$(MAKE) --no-print-directory check-warnings
check-warnings:
	@cmake -S . -B build-warnings $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DQV_WERROR=ON \
	  -DQV_SANITIZE='address;undefined' -DQV_SYNTAX_ONLY=ON $(UNITY) >/dev/null
	@units=$$(scripts/warnings-units.sh build-warnings $(TSAN_CHECKED)) && cd build-warnings && ninja -j $(JOBS) $$units

# Only the two programs and what they link, optimised, as a unity build.
release:
	@scripts/install-deps.sh build
	@cmake -S . -B build-release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release $(UNITY) >/dev/null
	@cmake --build build-release -j $(JOBS) --target QvServer jix_worker

run: release
	@scripts/run-main-job.sh build-release

# The same two programs, optimised as `make release` builds them, with gcc's warnings as errors,
# in a folder of their own (so that `make release` keeps its settings): gcc reports some faults
# (a null dereference, a copy out of bounds, a variable read before it is set) only while it
# optimises, and no other build optimises. `make test` runs it beside its stages.
check-release:
	@cmake -S . -B build-release-werror $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DQV_WERROR=ON \
	  $(UNITY) >/dev/null
	@cmake --build build-release-werror -j $(JOBS) --target QvServer jix_worker

# The concurrent tests again under ThreadSanitizer, a unity build compiled by gcc with its
# warnings as errors: only their programs and libraries are built.
build-tsan: configure-tsan
	@$(MAKE) --no-print-directory compile-tsan
configure-tsan: deps
	@cmake -S . -B build-tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DQV_WERROR=ON -DQV_SANITIZE=thread \
	  $(UNITY) >/dev/null
compile-tsan:
	@cmake --build build-tsan -j $(JOBS) --target qv_mt_tests
run-tsan:
	@cd build-tsan && ctest -L concurrent --output-on-failure -j $(JOBS) --no-tests=ignore
test-tsan: build-tsan
	@$(MAKE) --no-print-directory run-tsan

# The libFuzzer program of every fuzz target, in the Debug build's folder (build/fuzzers/).
fuzz: configure
	@cmake --build build -j $(JOBS) --target qv_fuzz_targets
# The Debug build and the libFuzzer programs in one run, as `make test` builds them.
build-all: configure
	@cmake --build build -j $(JOBS) --target all qv_all_tests qv_fuzz_targets

# A short run of every fuzz target within one budget of FUZZ_SECONDS, JOBS at once.
run-fuzz:
	@scripts/fuzz-smoke.sh build $(FUZZ_SECONDS) $(JOBS)
fuzz-smoke: fuzz
	@$(MAKE) --no-print-directory run-fuzz

peers:
	@scripts/start-test-peers.sh
stop-peers:
	@scripts/stop-test-peers.sh

# Many of the suite's tests spend part of their time waiting on a process, a socket or a browser,
# so it runs half again as many tests at once as there are jobs, which keeps the cores busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 / 2 )))
run-unit:
	@cd build && ctest --output-on-failure -j $(TEST_JOBS)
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
	rm -rf build build-release build-release-werror build-tsan build-warnings build-bench
