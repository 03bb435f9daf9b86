# make demo   install what building needs, build the agent and the development server, run the
#             agent end to end against the development server
# make test   install every dependency, build everything, run every test (plain and ASan+UBSan)
# make build  build the agent and the development server into build/ (no tests)
# make bench, make bench-desktop, make bench-fleet   the figures of the README's benchmark section
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-sanitize
CMAKE_CONFIGURE = cmake -S . --log-level=WARNING

.PHONY: deps deps-build build build-all build-sanitize test test-plain test-sanitize demo fuzz bench \
	bench-desktop bench-fleet deb clean

deps-build:
	@bash scripts/install-deps.sh build

deps:
	@bash scripts/install-deps.sh test

build: deps-build
	@$(CMAKE_CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELM_TESTS=OFF
	@cmake --build $(BUILD) -j $(JOBS) --target velm-health-agent velm-dev-server

build-all: deps
	@$(CMAKE_CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELM_TESTS=ON
	@cmake --build $(BUILD) -j $(JOBS)

build-sanitize: deps
	@$(CMAKE_CONFIGURE) -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVELM_SANITIZE=ON -DVELM_TESTS=ON
	@cmake --build $(SAN_BUILD) -j $(JOBS)

test-plain: build-all
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: build-sanitize
	@cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

test: test-plain test-sanitize

fuzz: deps
	@bash scripts/fuzz.sh

bench: build-all
	@bash scripts/bench.sh $(BUILD)

# Beside make bench, minutes each: the agent on a booted bookworm with a real journal, and a
# fleet of a thousand agents against the development server.
bench-desktop: build-all
	@bash scripts/bench-desktop.sh $(BUILD)

bench-fleet: build-all
	@bash scripts/bench-fleet.sh $(BUILD)

deb: build
	@bash scripts/build-deb.sh $(BUILD)

demo: build
	@bash scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
