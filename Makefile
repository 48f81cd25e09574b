# The two commands: `make sim` runs the agent against a simulated box,
# `make test` runs the tests. Both install what they need first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build configure ui test sim bench clean

all: build

deps:
	scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

# The console is built before the agent so the binary embeds the current files.
build: deps ui configure
	cmake --build $(BUILD) -j $(JOBS)

ui:
	@if [ -f webui/package.json ]; then cd webui && npm ci --no-audit --no-fund && npm run build; fi

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

sim: build
	$(BUILD)/pelrind -sim

bench: build
	bench/run

clean:
	rm -rf $(BUILD)
