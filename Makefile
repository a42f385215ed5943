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
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build build-asan build-tsan run test test-main test-asan test-tsan clean \
	windows test-windows

all: build

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON \
	  -DKORVANE_BUILD_UI=OFF
	cmake --build $(BUILD_ASAN) -j $(JOBS)

# ThreadSanitizer: the core, the UI and the program, optimised as in the normal build (TSan's
# slow-down is smaller at -O2 and the timing tests keep their margins).
build-tsan: deps
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_TSAN=ON
	cmake --build $(BUILD_TSAN) -j $(JOBS)

run: build
	./$(BUILD)/bin/korvane

test-main: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

# A test that times out gets one more run (see the audio tests' limit in tests/CMakeLists.txt).
test-tsan: build-tsan
	ctest --test-dir $(BUILD_TSAN) --output-on-failure -j $(JOBS) --repeat after-timeout:2

test: test-main test-asan test-tsan

windows:
	JOBS=$(JOBS) ./scripts/build-windows $(BUILD_WINDOWS)

test-windows: windows
	JOBS=$(JOBS) ./scripts/test-windows $(BUILD_WINDOWS)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_WINDOWS) dist
