# The README's commands. Each installs what is missing first.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build run test test-plain test-asan package clean bench

all: build

deps:
	@./scripts/install-deps

# Optimised build of the agent, with debug information so that fault reports
# name files and lines.
build: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build/release -j $(JOBS) --target agent

run: build
	./build/release/agent

# Every test, built with warnings as errors: once plainly, once under ASan+UBSan.
test: deps test-plain test-asan

test-plain:
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DAGENT_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DAGENT_WERROR=ON -DAGENT_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# A Debian package of the release build: build/release/agent_<version>_<arch>.deb
package: build
	cd build/release && cpack -G DEB

clean:
	rm -rf build

# The benchmark suite (bench/README.md): a release build with the bench
# programs, then every row in private namespaces; writes bench/results/latest.md.
bench: deps
	@./bench/install-deps
	cmake -S . -B build/bench-release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" \
	  -DAGENT_SANITIZE=OFF -DAGENT_TESTS=OFF -DAGENT_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build/bench-release -j $(JOBS) --target agent bare_spawn bench_micro
	./bench/run build/bench-release $(BENCH_FLAGS)
