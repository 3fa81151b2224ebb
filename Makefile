# The two commands of the README, and the configurations CI runs.
#   make demo   set up, build, and run the tool on the bundled sample
#   make test   set up, build, and run the whole test suite
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DEPS_WERROR=ON
endif

.PHONY: all setup build demo test test-sanitize clean

all: build

setup:
	@bash scripts/setup.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# AddressSanitizer and UndefinedBehaviorSanitizer, no recovery.
test-sanitize: setup
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DEPS_SANITIZE=ON -DEPS_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-sanitize -j $(JOBS)
	ctest --test-dir build-sanitize -j $(JOBS) --output-on-failure

clean:
	rm -rf build build-sanitize build-tsan build-fuzz build-m32

# libFuzzer targets (clang), each run for FUZZ_SECONDS from its seeds; all at
# once, since each is single-threaded.  Fails on any finding.
FUZZ_SECONDS ?= 60
.PHONY: fuzz-build fuzz-ci
fuzz-build: setup
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DEPS_FUZZ=ON -DEPS_SANITIZE=ON -DEPS_TESTS=OFF -DEPS_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS)

fuzz-ci: fuzz-build
	@bash scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)
