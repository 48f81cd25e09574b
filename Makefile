# The two commands: `make sim` runs the agent against a simulated box,
# `make test` runs the tests. Both install what they need first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build configure ui test sim bench clean check sanitize fuzz fuzz-smoke armhf test-armhf deb install

all: build

deps:
	scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

# The console is built after configuring (it takes the demo password from
# the build's settings) and before the agent, so the binary embeds it.
build: deps configure ui
	cmake --build $(BUILD) -j $(JOBS)

# The console: its packages from the committed lock, then webui/dist (hashed
# names under assets/), which the next agent build embeds. The sign-in page
# names the simulator's demo password, so it takes the one this build sets.
ui:
	@if [ -f webui/package.json ]; then \
		demo="$$(sed -n 's/^PELRIN_DEMO_PASSWORD:STRING=//p' $(BUILD)/CMakeCache.txt 2>/dev/null)"; \
		cd webui && npm ci --no-audit --no-fund && VITE_DEMO_PASSWORD="$$demo" npm run build; \
	fi

# After the agent's own tests: the console's unit tests, then its browser
# tests (Debian's Chromium) against this build's pelrind.
test: build
	cd $(BUILD) && ctest --no-tests=error --output-on-failure -j $(JOBS)
	@if [ -f webui/package.json ]; then \
		cd webui && npm run test:unit && PELRIND="$(abspath $(BUILD))/pelrind" npm run test:e2e; \
	fi

sim: build
	$(BUILD)/pelrind -sim

bench: build
	bench/run

# The longer checks: sanitizers, fuzz smoke runs, the armhf build under
# emulation and the package. Each script installs what it needs; each stage
# reports its time. The fuzz targets reuse the AddressSanitizer build.
check:
	scripts/stage test $(MAKE) test BUILD=$(BUILD) JOBS=$(JOBS)
	scripts/stage asan scripts/sanitize asan
	scripts/stage fuzz scripts/fuzz smoke
	scripts/stage tsan scripts/sanitize tsan
	scripts/stage armhf scripts/armhf test
	scripts/stage deb env BUILD=$(BUILD) scripts/deb test

sanitize:
	scripts/sanitize

fuzz:
	scripts/fuzz long

fuzz-smoke:
	scripts/fuzz smoke

armhf:
	scripts/armhf build

test-armhf:
	scripts/armhf test

deb:
	scripts/deb build

install: build
	scripts/install-files

clean:
	rm -rf $(BUILD)
