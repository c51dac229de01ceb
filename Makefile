# make run    builds and starts the client (in Xvfb when there is no display)
# make test   builds and runs every test: unit tests (also under ASan+UBSan,
#             and those that start threads under ThreadSanitizer), a short
#             run of every fuzz target, and the end-to-end tests against the
#             real client under Xvfb; output lines carry [plain] or
#             [sanitizers], the group of stages they come from
# make test-stress  the ASan unit tests three times on an oversubscribed machine
# make fuzz   runs every fuzz target for FUZZ_SECONDS seconds each
# make bench  builds with optimisation and runs the benchmarks
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
CLANG ?= clang-14
CLANGXX ?= clang++-14
# One clang tree serves the unit tests under AddressSanitizer and UBSan and
# the fuzz targets: all of its code is built with both sanitizers and, but
# for the unit test programs' own sources, with the fuzzer's coverage
# instrumentation; only the fuzz programs link the fuzzer's driver. -O1
# with line tables, as the sanitizers' own guides use.
SAN_FLAGS = -O1 -g1
SAN_CMAKE = cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_C_COMPILER=$(CLANG) -DCMAKE_CXX_COMPILER=$(CLANGXX) -DMORVANE_FUZZ=ON -DMORVANE_WERROR=OFF \
	-DCMAKE_C_FLAGS_RELWITHDEBINFO="$(SAN_FLAGS)" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(SAN_FLAGS)" $(CMAKE_FLAGS)
# ThreadSanitizer's tree, with line tables only (enough for its reports).
TSAN_FLAGS = -O1 -g1 -DNDEBUG
TSAN_OPTIONS_RUN = halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan_suppressions.txt

.PHONY: deps build run test test-plain test-sanitizers test-unit asan-build test-asan test-stress test-tsan test-fuzz fuzz-build fuzz test-e2e bench clean

# The recipes of `make test` tag each line of output with its group of
# stages, and fail when the stages under the tag fail.
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

run: build
	bash scripts/run-client.sh build/src/app/morvane-client

test-unit: build
	ctest --test-dir build -L unit --output-on-failure -j $(JOBS)
	ctest --test-dir build -L gtk --output-on-failure

asan-build: deps
	$(SAN_CMAKE)
	cmake --build build-asan -j $(JOBS) --target morvane_headless_tests

test-asan: asan-build
	ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan -L unit -LE gtk --output-on-failure -j $(JOBS)

# The ASan unit tests three times in a row while twice as many busy
# processes as cores run beside them (not part of `make test`).
test-stress: asan-build
	bash scripts/stress-test.sh build-asan $(JOBS)

test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TSAN=ON \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(TSAN_FLAGS)" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(TSAN_FLAGS)" $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target morvane_threaded_tests
	TSAN_OPTIONS=$(TSAN_OPTIONS_RUN) ctest --test-dir build-tsan -L threads --output-on-failure -j $(JOBS)

fuzz-build: deps
	$(SAN_CMAKE)
	cmake --build build-asan -j $(JOBS) --target morvane_fuzzers

test-fuzz: fuzz-build
	ctest --test-dir build-asan -L fuzz --output-on-failure -j $(JOBS)

fuzz: fuzz-build
	bash fuzz/fuzz-all.sh build-asan $(FUZZ_SECONDS)

# The test client is built in the plain tree from the same objects as the
# shipping client (tests/hooks), so this builds little beyond `make build`.
test-e2e: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_E2E_BUILD=ON $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target morvane_e2e_programs
	ctest --test-dir build -L e2e --output-on-failure

# `make test` runs two groups of stages side by side, each building its own
# trees with JOBS jobs: the plain tree's (unit, GTK and end-to-end tests)
# and the sanitizer trees' (AddressSanitizer unit tests, fuzz runs,
# ThreadSanitizer tests). One group keeps the cores busy while the other
# links, configures or runs the tests that run one at a time (the GTK and
# end-to-end tests).
test: deps
	$(MAKE) --no-print-directory -j2 test-plain test-sanitizers

test-plain: deps
	$(MAKE) --no-print-directory test-unit 2>&1 | sed -u 's/^/[plain] /'
	$(MAKE) --no-print-directory test-e2e 2>&1 | sed -u 's/^/[plain] /'

test-sanitizers: deps
	$(MAKE) --no-print-directory test-asan 2>&1 | sed -u 's/^/[sanitizers] /'
	$(MAKE) --no-print-directory test-fuzz 2>&1 | sed -u 's/^/[sanitizers] /'
	$(MAKE) --no-print-directory test-tsan 2>&1 | sed -u 's/^/[sanitizers] /'

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_BENCH=ON -DMORVANE_E2E_BUILD=ON -DMORVANE_UNIT_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	bash bench/run.sh build-bench

clean:
	rm -rf build build-asan build-tsan build-bench
