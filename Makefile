# Two entry points: `make run` and `make test`. Each one installs what it needs first.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
DATA_DIR ?= data

.PHONY: run demo test screenshots build-release build-test bench package package-test deps-build deps-test \
	clean fuzz test-tsan

deps-build:
	@scripts/deps.sh build

deps-test:
	@scripts/deps.sh test

$(RELEASE_DIR)/build.ninja: | deps-build
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVIK_BUILD_TESTS=OFF

# The test build builds no benchmarks: they find no faults and cost minutes; `make bench`
# builds them in the release tree.
$(TEST_DIR)/build.ninja: | deps-test
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVIK_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DTALVIK_BUILD_BENCH=OFF

build-release: deps-build $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

build-test: deps-test $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)

# The framework with its web panel on 127.0.0.1:$(PORT) (default 8080), using a default
# configuration in ./data.
PORT ?= 8080
run: build-release
	@scripts/run.sh $(RELEASE_DIR) $(DATA_DIR) $(PORT)

# Try it without a QQ account: talvik-fakeqq, the echo app signed and a bot, on 127.0.0.1 only
# (panel on DEMO_PORT, default 8080; the fake QQ on DEMO_QQ_PORT, default 18080).
demo: build-release
	@scripts/demo.sh $(RELEASE_DIR) build/demo

# The browser script runs once, against the real program (tests/e2e_panel); its run against
# the mock API is `ctest -L browser-mock`. Screenshots for docs/: `make screenshots`.
# Then the Windows programs and their tests under Wine (`make test-windows` alone; in
# build/windows, `ctest -L wine`).
test: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600 -LE 'browser-mock|wine'
	@JOBS=$(JOBS) TALVIK_LINUX_TEST_DIR=$(TEST_DIR) scripts/windows.sh test

screenshots: build-test
	cd $(TEST_DIR) && TALVIK_E2E_SCREENSHOTS=$(CURDIR)/docs \
	  ctest --output-on-failure -R PanelBrowserE2e

bench: build-release
	@scripts/bench.sh $(RELEASE_DIR)

# The Debian package (build/release/talvik_<version>_amd64.deb), checked before it is kept.
package: build-release
	cd $(RELEASE_DIR) && cpack -G DEB
	packaging/check_package.sh $(RELEASE_DIR)/talvik_*_amd64.deb

# Installs the package into a throwaway Debian root (debootstrap; needs Debian's mirror) and
# starts the framework there as the service would.
package-test: package
	packaging/install_test.sh $(RELEASE_DIR)/talvik_*_amd64.deb build/pkgroot

# libFuzzer targets built with Clang in build/fuzz, each run for FUZZ_TIME seconds (default 60).
FUZZ_TIME ?= 60
fuzz:
	@FUZZ_TIME=$(FUZZ_TIME) scripts/fuzz.sh $(FUZZ_TARGETS)

# ThreadSanitizer build in build/tsan running the gateway, pipeline, host and store tests.
test-tsan: deps-test
	@scripts/test-tsan.sh

clean:
	rm -rf build

# ---- Windows ---------------------------------------------------------------------------------
# The Windows programs (talvik.exe, talvik-node-agent.exe, talvik-pack.exe and the launcher
# talvik-provider.exe carrying the first two), cross-built with mingw-w64 in build/windows.
# The first run installs the cross compiler and Wine and builds the libraries from Debian's
# source packages once, into a cache outside the work tree (scripts/windows-deps.sh).
.PHONY: windows test-windows
windows:
	@JOBS=$(JOBS) scripts/windows.sh build

# The same build with the Windows tests, run under Wine (`ctest -L wine` in build/windows).
test-windows:
	@JOBS=$(JOBS) scripts/windows.sh test
