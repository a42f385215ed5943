# The two set-up commands of the README:
#   make run    installs what is missing, builds and launches KORVANE
#   make test   installs what is missing, builds and passes every test (also under ASan/UBSan
#               and under TSan)
# and for Windows (cross-built here with MinGW-w64, run under Wine):
#   make windows        the libraries (once, cached in ~/.cache), the program and both packages
#                       in dist/
#   make test-windows   the core tests and the installed program's end-to-end run under Wine
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_TSAN ?= build-tsan
BUILD_WINDOWS ?= build-mingw
# JOBS: the compile jobs of a build and the tests CTest runs at once. `make test` builds the three
# trees at once, JOBS shared among them, then runs their three test sets at once, each with
# TEST_JOBS (most tests wait on real time: sound played in real time, timers, sockets).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SHARED_JOBS := $(shell j=$$(( $(JOBS) / 3 )); [ $$j -ge 1 ] && echo $$j || echo 1)
TEST_JOBS ?= $(shell j=$$(( $(JOBS) * 2 / 3 )); [ $$j -ge 2 ] && echo $$j || echo 2)

.PHONY: all deps build build-asan build-tsan run test test-main test-asan test-tsan clean \
	ctest-main ctest-asan ctest-tsan windows test-windows

all: build

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The UI runs offscreen in its tests here too; the end-to-end ones on Xvfb.
build-asan: deps
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON
	cmake --build $(BUILD_ASAN) -j $(JOBS)

# ThreadSanitizer: the core, the UI and the program, optimised as in the normal build (TSan's
# slow-down is smaller at -O2 and the timing tests keep their margins).
build-tsan: deps
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_TSAN=ON
	cmake --build $(BUILD_TSAN) -j $(JOBS)

run: build
	./$(BUILD)/bin/korvane

# A test set alone: its build, then its tests.
test-main: build
	$(MAKE) --no-print-directory ctest-main TEST_JOBS=$(JOBS)

test-asan: build-asan
	$(MAKE) --no-print-directory ctest-asan TEST_JOBS=$(JOBS)

test-tsan: build-tsan
	$(MAKE) --no-print-directory ctest-tsan TEST_JOBS=$(JOBS)

# All three: the builds side by side, then the test sets side by side.
test: deps
	$(MAKE) --no-print-directory -j 3 build build-asan build-tsan JOBS=$(SHARED_JOBS)
	$(MAKE) --no-print-directory -j 3 -O ctest-main ctest-asan ctest-tsan

# A test that fails gets one more run: the tests that start, kill and restart private JACK
# servers fail now and then when three test sets load the machine at once (a JACK client refused,
# a server slow to come back; README, "Tests"). Its first failure stays in the log.
ctest-main:
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) --repeat until-pass:2

ctest-asan:
	ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(TEST_JOBS) --repeat until-pass:2

ctest-tsan:
	ctest --test-dir $(BUILD_TSAN) --output-on-failure -j $(TEST_JOBS) --repeat until-pass:2

windows:
	JOBS=$(JOBS) ./scripts/build-windows $(BUILD_WINDOWS)

test-windows: windows
	JOBS=$(JOBS) ./scripts/test-windows $(BUILD_WINDOWS)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_WINDOWS) dist
