# The two commands for a fresh machine: `make demo` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build test demo clean

all: build

deps:
	@scripts/install-deps

build: deps
	@echo "== configuring and building in $(BUILD)/"
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test: build
	@echo "== running the test suite"
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	@sim/demo $(BUILD)

clean:
	rm -rf $(BUILD)
