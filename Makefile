# make run    builds the client's programs and starts the client (in Xvfb
#             when there is no display); `make build` builds those alone
# make test   builds and runs every test: unit tests (under ASan+UBSan, and
#             those that start threads under ThreadSanitizer), a short run of
#             every fuzz target, the GTK dialogs under Xvfb, and the
#             end-to-end tests against the real client under Xvfb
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
# with line tables, as the sanitizers' own guides use; simdjson's own checks
# of how it is used (its development checks) are on.
SAN_FLAGS = -O1 -g1 -DSIMDJSON_DEVELOPMENT_CHECKS=1
SAN_CMAKE = cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_C_COMPILER=$(CLANG) -DCMAKE_CXX_COMPILER=$(CLANGXX) -DMORVANE_FUZZ=ON -DMORVANE_WERROR=OFF \
	-DCMAKE_C_FLAGS_RELWITHDEBINFO="$(SAN_FLAGS)" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(SAN_FLAGS)" $(CMAKE_FLAGS)
# ThreadSanitizer's tree, with line tables only (enough for its reports).
TSAN_FLAGS = -O1 -g1 -DNDEBUG
TSAN_OPTIONS_RUN = halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan_suppressions.txt
# LeakSanitizer on for the unit tests that need no display; its
# suppressions name only GLib and GTK libraries.
ASAN_OPTIONS_RUN = detect_leaks=1
LSAN_OPTIONS_RUN = suppressions=$(CURDIR)/tests/lsan_suppressions.txt:print_suppressions=0
# The plain tree, with the test client of the end-to-end tests. The test
# stages of the GCC trees treat warnings as errors, as CI does (CI=true turns
# MORVANE_WERROR on for every tree but the clang one), so that a warning
# fails here first and not only in CI.
PLAIN_CMAKE = cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_E2E_BUILD=ON -DMORVANE_WERROR=ON $(CMAKE_FLAGS)

.PHONY: deps build run test test-unit test-plain asan-build test-asan test-stress test-tsan test-fuzz fuzz-build fuzz test-e2e bench clean

deps:
	@bash scripts/install-deps.sh

# The shipping client's programs only: the launcher, the client proper and
# the connector's guard beside them (no test is built).
CLIENT_TARGETS = morvane-client morvane-client-gtk morvane-guard
CONFIGURE_BUILD = cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps
	$(CONFIGURE_BUILD)
	cmake --build build -j $(JOBS) --target $(CLIENT_TARGETS)

run: build
	bash scripts/run-client.sh build/src/app/morvane-client

# Every unit test in the plain tree (not part of `make test`, which runs
# them in the sanitizer trees).
test-unit: deps
	$(CONFIGURE_BUILD)
	cmake --build build -j $(JOBS)
	ctest --test-dir build -L unit --no-tests=error --output-on-failure -j $(JOBS)
	ctest --test-dir build -L gtk --no-tests=error --output-on-failure

# The plain tree's share of `make test`: the shipping client, the end-to-end
# programs, the GTK dialogs under Xvfb (label gtk) and the checks that only
# an unsanitized build can make (label plain); the unit tests themselves
# run in the sanitizer trees.
test-plain: deps
	$(PLAIN_CMAKE)
	cmake --build build -j $(JOBS) --target morvane-client morvane_e2e_programs morvane_plain_tests
	ctest --test-dir build -L gtk --no-tests=error --output-on-failure
	ctest --test-dir build -L plain --no-tests=error --output-on-failure

asan-build: deps
	$(SAN_CMAKE)
	cmake --build build-asan -j $(JOBS) --target morvane_headless_tests

test-asan: asan-build
	ASAN_OPTIONS=$(ASAN_OPTIONS_RUN) LSAN_OPTIONS=$(LSAN_OPTIONS_RUN) \
	  ctest --test-dir build-asan -L unit -LE gtk --no-tests=error --output-on-failure -j $(JOBS)

# The ASan unit tests three times in a row while twice as many busy
# processes as cores run beside them (not part of `make test`).
test-stress: asan-build
	bash scripts/stress-test.sh build-asan $(JOBS)

test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TSAN=ON -DMORVANE_WERROR=ON \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(TSAN_FLAGS)" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(TSAN_FLAGS)" $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target morvane_threaded_tests
	TSAN_OPTIONS=$(TSAN_OPTIONS_RUN) ctest --test-dir build-tsan -L threads --no-tests=error --output-on-failure -j $(JOBS)

fuzz-build: deps
	$(SAN_CMAKE)
	cmake --build build-asan -j $(JOBS) --target morvane_fuzzers

test-fuzz: fuzz-build
	ctest --test-dir build-asan -L fuzz --no-tests=error --output-on-failure -j $(JOBS)

fuzz: fuzz-build
	bash fuzz/fuzz-all.sh build-asan $(FUZZ_SECONDS)

# The test client is built in the plain tree from the same objects as the
# shipping client (tests/hooks), so this builds little beyond `make build`.
test-e2e: deps
	$(PLAIN_CMAKE)
	cmake --build build -j $(JOBS) --target morvane_e2e_programs
	ctest --test-dir build -L e2e --no-tests=error --output-on-failure

# The stages run one after the other, each with JOBS jobs: run side by side
# on two cores they took longer and more CPU than in turn. Each unit test is
# compiled in the sanitizer trees only (ASan for all of them, TSan for those
# that start threads); the plain tree builds the client and the programs the
# GTK and end-to-end tests drive.
test: test-asan test-tsan test-fuzz test-plain test-e2e

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_BENCH=ON -DMORVANE_E2E_BUILD=ON -DMORVANE_UNIT_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	bash bench/run.sh build-bench

clean:
	rm -rf build build-asan build-tsan build-bench
