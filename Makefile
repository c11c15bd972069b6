# One-command set-up, build, test, demo and benchmarks.
BUILD ?= build
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps configure build test run bench clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600

run: build
	bash scripts/run-demo.sh $(BUILD)

bench: build
	cmake --build $(BUILD) -j$(JOBS) --target benchmarks
	bash scripts/run-bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
