# make run    builds and starts the client (in Xvfb when there is no display)
# make test   builds and runs every test: unit tests (also under ASan+UBSan)
#             and the end-to-end tests against the real client under Xvfb
# make bench  builds with optimisation and runs the benchmarks
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run test test-unit test-asan test-e2e bench clean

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

test-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan -L unit -LE gtk --output-on-failure -j $(JOBS)

test-e2e: deps
	cmake -S . -B build-e2e -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_E2E_BUILD=ON -DMORVANE_UNIT_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-e2e -j $(JOBS)
	ctest --test-dir build-e2e -L e2e --output-on-failure

test: test-unit test-asan test-e2e

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_BENCH=ON -DMORVANE_E2E_BUILD=ON -DMORVANE_UNIT_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	bash bench/run.sh build-bench

clean:
	rm -rf build build-asan build-e2e build-bench
