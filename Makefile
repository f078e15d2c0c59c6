# The README's commands. Each installs what is missing first.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build run test test-plain test-asan test-tsan package clean bench fuzz stress clean-room

all: build

deps:
	@./scripts/install-deps

# Optimised build of the agent, with debug information so that fault reports
# name files and lines, and hardened (cmake/hardening.cmake). The sanitizer
# and fuzz options are pinned off, so that a setting cached in the tree by an
# earlier configure can never ship an instrumented binary. RELEASE_DIR is
# where it builds (the packaging test builds its own).
RELEASE_DIR ?= build/release
build: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_TESTS=OFF \
	  -DAGENT_SANITIZE=OFF -DAGENT_TSAN=OFF -DAGENT_FUZZ=OFF $(CMAKE_FLAGS)
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target agent

run: build
	$(RELEASE_DIR)/src/ipset-allowlist-agent

# Every test, built with warnings as errors: once plainly, once under ASan+UBSan;
# then the concurrency tests under ThreadSanitizer. A pass that finds no test
# fails.
test: deps test-plain test-asan test-tsan

test-plain:
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DAGENT_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure --no-tests=error -j $(JOBS)

# The agent processes the tests start write their reports (leaks included:
# SIGTERM runs the leak check in this build) to build/asan/asan-report.<pid>;
# any such file fails the pass.
test-asan:
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DAGENT_WERROR=ON -DAGENT_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build/asan -j $(JOBS)
	rm -f build/asan/asan-report.*
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure --no-tests=error -j $(JOBS); status=$$?; \
	  if ls asan-report.* >/dev/null 2>&1; then cat asan-report.*; \
	    echo "test-asan: FAILED: the agent reported the problems above, in: $$(echo asan-report.*)" >&2; exit 1; fi; \
	  exit $$status

# Only what the concurrency tests need; every report (test binary or agent)
# goes to build/tsan/tsan-report.<pid> and fails the pass.
TSAN_TESTS = ^(Concurrency|Storm|CrashSafety|Threads|Caps)[./]
test-tsan:
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DAGENT_WERROR=ON -DAGENT_TSAN=ON $(CMAKE_FLAGS)
	cmake --build build/tsan -j $(JOBS) --target agent test_engine test_e2e test_hostile test_metrics
	rm -f build/tsan/tsan-report.*
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$(CURDIR)/build/tsan/tsan-report \
	  ctest --output-on-failure --no-tests=error -j $(JOBS) -R '$(TSAN_TESTS)'; status=$$?; \
	  if ls tsan-report.* >/dev/null 2>&1; then cat tsan-report.*; \
	    echo "test-tsan: FAILED: ThreadSanitizer reported the problems above" >&2; exit 1; fi; \
	  exit $$status

# The Debian packages of the release build, checked by lintian (with the
# package's commented overrides; an error, another warning or a hardening
# finding fails) and by hardening-check (every protection present, no
# sanitizer runtime):
# build/release/ipset-allowlist-agent_<version>_<arch>.deb and, with the
# debug information, ipset-allowlist-agent-dbgsym_<version>_<arch>.ddeb.
package: build
	rm -f $(RELEASE_DIR)/*.deb $(RELEASE_DIR)/*.ddeb
	cd $(RELEASE_DIR) && cpack -G DEB
	./scripts/lintian-check --hardened $(RELEASE_DIR)/*.deb $(RELEASE_DIR)/*.ddeb
	./scripts/binary-hardening-check $(RELEASE_DIR)/*.deb

clean:
	rm -rf build

# The benchmark suite (bench/README.md): a release build with the bench
# programs, then every row in private namespaces; writes bench/results/latest.md.
bench: deps
	@./bench/install-deps
	cmake -S . -B build/bench-release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" \
	  -DAGENT_SANITIZE=OFF -DAGENT_TESTS=OFF -DAGENT_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build/bench-release -j $(JOBS) --target agent bare_spawn bench_micro bench_nft
	./bench/run build/bench-release $(BENCH_FLAGS)

# Every fuzz target for FUZZ_SECONDS each (fuzz/run), on a clang build with
# libFuzzer, ASan and UBSan; a finding stops with its input under build/fuzz.
# clang 16 implements what libstdc++'s <expected> needs but does not announce
# it, hence the __cpp_concepts define; gcc's include directory (searched
# last) supplies backtrace.h for the stack traces.
FUZZ_SECONDS ?= 600
FUZZ_CXX_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined \
  -fno-omit-frame-pointer -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined \
  -idirafter $(shell g++ -print-file-name=include)
fuzz: deps
	@./fuzz/install-deps
	cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DCMAKE_CXX_FLAGS="$(FUZZ_CXX_FLAGS)" -DAGENT_TESTS=OFF -DAGENT_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build build/fuzz -j $(JOBS) --target fuzz_engine fuzz_validate fuzz_quote fuzz_listing fuzz_arp
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./fuzz/run build/fuzz

# The long hostile-client runs (stress/run): slow clients, a wrk soak,
# HTTP/2 attempts, the large mutation storm and crash-safety kills, connection
# floods (plain and TLS), testssl.sh against the HTTPS port, all in a
# private network namespace; the figures go to build/stress/stress-report.txt.
stress: deps
	@./stress/install-deps
	cmake -S . -B build/stress -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build/stress -j $(JOBS) --target agent test_hostile
	./stress/run build/stress

# The README's two Set-up commands, as written, each in a fresh minimal
# Debian 12 made with debootstrap (scripts/clean-room); slow, so not part of
# `make test`.
clean-room:
	./scripts/clean-room
