# Two entry points: `make run` and `make test`. Each one installs what it needs first.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
DATA_DIR ?= data

.PHONY: run test build-release build-test bench deps-build deps-test clean fuzz test-tsan

deps-build:
	@scripts/deps.sh build

deps-test:
	@scripts/deps.sh test

$(RELEASE_DIR)/build.ninja: | deps-build
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVIK_BUILD_TESTS=OFF

$(TEST_DIR)/build.ninja: | deps-test
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVIK_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"

build-release: deps-build $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

build-test: deps-test $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)

# The framework with its web panel on 127.0.0.1:8080, using a default configuration in ./data.
run: build-release
	@scripts/run.sh $(RELEASE_DIR) $(DATA_DIR)

test: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build-release
	@scripts/bench.sh $(RELEASE_DIR)

# libFuzzer targets built with Clang in build/fuzz, each run for FUZZ_TIME seconds (default 60).
FUZZ_TIME ?= 60
fuzz:
	@FUZZ_TIME=$(FUZZ_TIME) scripts/fuzz.sh $(FUZZ_TARGETS)

# ThreadSanitizer build in build/tsan running the gateway, pipeline, host and store tests.
test-tsan: deps-test
	@scripts/test-tsan.sh

clean:
	rm -rf build
