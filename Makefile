# The README's commands. Each installs what is missing first.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build run test test-plain test-asan clean

all: build

deps:
	@./scripts/install-deps

# Release build of the agent.
build: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DAGENT_TESTS=OFF $(CMAKE_FLAGS)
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

clean:
	rm -rf build
