# Two entry points, each doing all set-up on a fresh Debian 12 machine:
#   make demo   build, write the sample backups and run the main job on them
#   make test   build and run every test (the browser test of the report
#               installs Debian's chromium when it is missing)
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build test demo clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# CTEST_ARGS: more options for ctest (.ci/run asks for a JUnit file).
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

demo: build
	@scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)
