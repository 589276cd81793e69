# Front door over CMake. `make test` and `make demo` work on a fresh machine. Each target
# installs only the Debian packages it needs (tools/setup.sh profiles); `make install` and
# `make package` need nothing but the build tools and libraries.
BUILD       ?= build
JOBS        ?= $(shell nproc)
CMAKE_FLAGS ?=
CI          ?=
# CI builds treat warnings in our own code as errors.
ifneq ($(CI),)
  CMAKE_FLAGS += -DVX_WERROR=ON
endif

.PHONY: test-on bench-multi all setup configure build test demo bench bench-remote clean test-asan test-tsan fuzz load package install package-test

all: build

SETUP = BUILD_DIR=$(CURDIR)/$(BUILD) tools/setup.sh

setup:
	@$(SETUP)

configure:
	@$(SETUP) build test
	@cmake -S . -B $(BUILD) -G Ninja -DVX_THIRD_PARTY_DIR=$(CURDIR)/$(BUILD)/third_party -DVX_BUILD_TESTS=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS) $(CTEST_FLAGS)

demo: build
	@$(SETUP) demo
	@tools/demo.sh $(BUILD)

# Benchmarks (Release build of their own; needs root for private namespaces): bench/results/.
BENCH_BUILD ?= build-bench
bench:
	@$(SETUP) bench
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_BUILD_BENCH=ON -DVX_BUILD_TESTS=OFF \
	  -DVX_THIRD_PARTY_DIR=$(CURDIR)/$(BUILD)/third_party $(CMAKE_FLAGS) >/dev/null
	@bench/run.sh $(BENCH_BUILD)

# Callers side by side, about 4 minutes (needs root): the vault 25 ms away through a delaying
# relay at 1, 16 and 64 callers against the floor, the local vault at 1, 2 and 8 callers, and
# 256 requests held by a vault that never answers. Writes bench/results/remote.md.
bench-remote:
	@$(SETUP) bench
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_BUILD_BENCH=ON -DVX_BUILD_TESTS=OFF \
	  -DVX_THIRD_PARTY_DIR=$(CURDIR)/$(BUILD)/third_party $(CMAKE_FLAGS) >/dev/null
	@bench/run.sh $(BENCH_BUILD) remote

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer.
# log4cxx 1.0 itself frees rolling appender internals with a mismatched type; that one check
# is off so the rest of ASan still covers our code.
test-asan:
	@ASAN_OPTIONS=new_delete_type_mismatch=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(MAKE) --no-print-directory test BUILD=build-asan CMAKE_FLAGS="$(CMAKE_FLAGS) -DVX_SANITIZE=address,undefined -DVX_BUILD_BENCH=OFF"

# The multi-handle executor against blocking transfers, 1,000 GETs on a local nginx.
bench-multi: build
	@$(SETUP) bench
	@bench/multi.sh $(CURDIR)/$(BUILD)

# wrk against the real service and the dev vault, 30 s (needs root): bench/load/run.sh.
load: build
	@$(SETUP) bench
	@bench/load/run.sh $(BUILD)

# libFuzzer targets (clang, build-fuzz), each FUZZ_SECONDS (default 60) on its seed corpus.
fuzz:
	@$(SETUP) test fuzz
	@FUZZ_SECONDS=$(or $(FUZZ_SECONDS),60) VX_THIRD_PARTY_DIR=$(CURDIR)/$(BUILD)/third_party JOBS=$(JOBS) test/fuzz/run.sh

# The concurrency tests (server, executor) under ThreadSanitizer. OpenSSL 3.4 and later read
# their name map without a lock in a way TSan cannot see: test/tsan-openssl.supp says why.
# Only the targets that hold them are built, which keeps this stage short in CI.
TSAN_TARGETS = http_server_tests multi_tests vault-e2e-tests fault-tests fuzz-replay-server_core supervision_tests
test-tsan:
	@$(MAKE) --no-print-directory configure BUILD=build-tsan \
	  CMAKE_FLAGS="$(CMAKE_FLAGS) -DVX_SANITIZE=thread -DVX_BUILD_BENCH=OFF"
	@cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	@cd build-tsan && supp=; \
	  pkg-config --atleast-version=3.4 libcrypto && supp="suppressions=$(CURDIR)/test/tsan-openssl.supp"; \
	  TSAN_OPTIONS="$$supp $${TSAN_OPTIONS:-}" ctest --output-on-failure --no-tests=error -j $(JOBS) -L concurrency

clean:
	rm -rf build build-asan build-tsan build-fuzz build-pkg build-install build-on

# The Debian package for this machine's release and architecture, installed under /usr:
# build-pkg/vx-vault-accessor_<version>_<arch>.deb (version: cmake/VxVersion.cmake)
package:
	@$(SETUP) build
	@cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF -DVX_THIRD_PARTY_DIR=$(CURDIR)/$(BUILD)/third_party >/dev/null
	@cmake --build build-pkg -j $(JOBS)
	@rm -f build-pkg/*.deb
	@cd build-pkg && cpack -G DEB >/dev/null && ls -1 $(CURDIR)/build-pkg/*.deb

# Under /usr/local (CMAKE_FLAGS=-DCMAKE_INSTALL_PREFIX=... for elsewhere), from a build of its
# own without tests or benchmarks, so it needs only the build tools and libraries.
INSTALL_BUILD ?= build-install
install:
	@$(SETUP) build
	@cmake -S . -B $(INSTALL_BUILD) -G Ninja -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF \
	  -DVX_THIRD_PARTY_DIR=$(CURDIR)/$(BUILD)/third_party $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(INSTALL_BUILD) -j $(JOBS)
	@cmake --install $(INSTALL_BUILD)

# The given targets in a clean clone of this commit inside a Debian DIST root made from
# Debian's archive (cached in /var/cache/vx-vault-accessor/roots; needs root), for example
# make test-on DIST=trixie TARGETS="test package"; packages land in build-on/DIST/.
DIST    ?=
TARGETS ?= test
test-on:
	@test -n "$(DIST)" || { echo 'make test-on: name the release, e.g. DIST=trixie or DIST=bookworm' >&2; exit 2; }
	@$(SETUP) test-on
	@tools/test-on.sh $(DIST) $(TARGETS)

# Builds the .deb, runs lintian on it, then in a container over a throwaway overlay of this machine
# (needs root): installs an older version, upgrades to this build, checks the service answers and
# keeps its logs and dumps, purges it. This machine's own package database is never changed.
package-test:
	@$(SETUP) package-test
	@tools/package-test.sh
