# One-command set-up, build, test, demo, benchmarks and fuzzing.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Ninja when installed (it keeps every core busy across targets); a build folder keeps the
# generator it was made with.
GENERATOR ?= $(if $(shell command -v ninja 2>/dev/null),Ninja,Unix Makefiles)
gen_flag = $(if $(wildcard $(1)/CMakeCache.txt),,-G "$(GENERATOR)")
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 2

# The sanitizer build: AddressSanitizer and UndefinedBehaviorSanitizer (g++), every finding fatal.
SANITIZE := -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
ASAN_CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS=$(SANITIZE)" "-DCMAKE_CXX_FLAGS=$(SANITIZE)" \
	"-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined"
# Qt's allocations that live until exit are not ours: no leak report.
ASAN_ENV := ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
# ctest arguments of the sanitizer pass (for example ASAN_CTEST_ARGS="-L unit").
ASAN_CTEST_ARGS ?=

.PHONY: deps configure build test test-fast test-asan fuzz fuzz-replay run bench clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(call gen_flag,$(BUILD)) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# The normal suite, with every fuzz target replayed over its seed corpus and stored findings.
# The sanitizer suite is `make test-asan` (README: why it is not part of this run).
# A failed run ends with each failure's reason once more (scripts/show-test-failures.sh).
test: build
	cd $(BUILD) && { ctest --output-on-failure -j$(JOBS) --timeout 600 || { s=$$?; bash $(CURDIR)/scripts/show-test-failures.sh .; exit $$s; }; }

# The same suite without the fuzz replays, for day-to-day work.
test-fast: build
	cd $(BUILD) && { ctest --output-on-failure -j$(JOBS) --timeout 600 -LE fuzz || { s=$$?; bash $(CURDIR)/scripts/show-test-failures.sh .; exit $$s; }; }

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(call gen_flag,$(ASAN_BUILD)) $(ASAN_CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && $(ASAN_ENV) ctest --output-on-failure -j$(JOBS) --timeout 900 $(ASAN_CTEST_ARGS)

# Every fuzz target for FUZZ_SECONDS (FUZZ_JOBS at a time); needs clang 14.
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) JOBS=$(JOBS) bash scripts/fuzz.sh run $(FUZZ_BUILD)

# Every fuzz target of the clang build once over its seed corpus and regression inputs (libFuzzer's
# own driver); skipped without clang 14. `make test` replays them in the normal build.
fuzz-replay: deps
	JOBS=$(JOBS) bash scripts/fuzz.sh replay $(FUZZ_BUILD)

run: build
	bash scripts/run-demo.sh $(BUILD)

bench: build
	cmake --build $(BUILD) -j$(JOBS) --target benchmarks
	bash scripts/run-bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
