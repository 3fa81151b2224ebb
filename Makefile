# The two commands of the README, and the configurations CI runs.
#   make demo   set up, build, and run the tool on the bundled sample
#   make test   set up, build, and run the whole test suite
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DEPS_WERROR=ON
endif

.PHONY: all setup build demo test test-sanitize test-tsan test-valgrind clean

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

# ThreadSanitizer: the whole suite, the concurrency tests among it.
test-tsan: setup
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEPS_TSAN=ON -DEPS_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build-tsan -j $(JOBS) --output-on-failure

# The whole suite under valgrind's memcheck: any error or leak fails a test.
# Not the adapters' tests: they run Python, Qt and GTK programs, whose own
# errors are not ours (the C interface beneath them is test_capi, which runs).
# Nor the producers' tests: Python scripts, which valgrind would trace; nor
# the check of which libraries the tool loads, whose loader valgrind replaces.
test-valgrind: build
	rm -f $(BUILD)/Testing/Temporary/MemoryChecker.*.log
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure -E "_m32_|windows_wine_suite|runpaths|codecs_load_on_first_use|libraries_found_at_first_try|adapters_|producers_" \
	  --overwrite MemoryCheckCommand=/usr/bin/valgrind \
	  --overwrite "MemoryCheckCommandOptions=--suppressions=$(CURDIR)/tests/valgrind.supp --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect --trace-children=no" \
	  -T memcheck
	@if grep -lE "ERROR SUMMARY: [1-9]|(definitely|indirectly) lost: [1-9]" $(BUILD)/Testing/Temporary/MemoryChecker.*.log; then \
	  echo "valgrind found errors or leaks in the logs above"; exit 1; fi
	@echo "valgrind: no error and no leak"

clean:
	rm -rf build build-sanitize build-tsan build-fuzz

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
