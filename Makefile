# The two set-up commands: `make run` and `make test`. Both install what is
# missing first (scripts/bootstrap), then configure and build with CMake/Ninja.

BUILD      ?= build
BUILD_TYPE ?= Develop
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# make install: where the programs, the desktop entry and the icons go.
PREFIX     ?= $(HOME)/.local
# make package: where the release archive (and its signature and manifest) go.
DIST       ?= dist

.PHONY: all bootstrap configure build run test test-clang bench test-sanitize clean dev release install package

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Runs the part of the system that is built so far (see README.md).
run: build
	@scripts/run

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The same tests built with Clang 14 (on GCC's standard library), in a build
# folder of its own, the benchmarks built too; a warning fails the build.
test-clang: bootstrap
	@cmake -S . -B $(BUILD)-clang -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DQM_WARNINGS_AS_ERRORS=ON -DQM_BUILD_BENCH=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD)-clang -j $(JOBS)
	@cd $(BUILD)-clang && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: bootstrap
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@scripts/bench $(BUILD)-bench

# For developers: the interface's development server (Vite, hot reload) on
# http://localhost:1420/ and the desktop program built to show it, in a build
# folder of its own; closing the window or Ctrl-C ends both.
dev: bootstrap
	@cmake -S . -B $(BUILD)-dev -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQM_DEVELOPMENT_RUN=ON -DQM_BUILD_TESTS=OFF $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD)-dev -j $(JOBS) --target quillmesh qm_connector
	@scripts/dev $(BUILD)-dev

# The programs as they are installed and released: a Release tree without the tests.
release: bootstrap
	@cmake -S . -B $(BUILD)-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_DEVELOPMENT_RUN=OFF $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD)-release -j $(JOBS)

# quillmesh and qm_connector in PREFIX/bin, the desktop entry and the icons.
install: release
	@cmake --install $(BUILD)-release --prefix "$(PREFIX)"

# The release archive for the updater; signed, with its manifest, when
# MINISIGN_KEY names the secret key (RELEASE_URL: where it will be served).
package: release
	@scripts/package $(BUILD)-release $(DIST)

# For developers: address and undefined-behaviour sanitizers over every test
# (the gateway's soak among them), and the thread sanitizer over the tests of
# the asynchronous primitives, the bridge, the MCP client and the gateway
# (each test labelled with its program), which run their pools, resolvers and
# sessions on threads of their own.
test-sanitize: bootstrap
	@cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=address >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	@cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS)
	@cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=thread >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS) --target core_tests connector_tests mcp_tests gateway_tests qm_connector qm_gateway_runner
	@cd $(BUILD)-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L '^(core|connector|mcp|gateway)_tests$$'

clean:
	@rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-asan $(BUILD)-tsan $(BUILD)-dev $(BUILD)-release $(BUILD)-clang
