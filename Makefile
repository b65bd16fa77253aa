# Two entry points: `make demo` and `make test`. Everything else is plumbing.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DEMO_DIR ?= demo
DEMO_CLIP := $(DEMO_DIR)/synthetic_352x288.yuv

.PHONY: all build asan test unit demo deps deps-build bench measure clean

all: build

deps-build:
	@tools/install-deps.sh build

deps:
	@tools/install-deps.sh all

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORQ_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"

asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target vorq_unit vorq_c_api vorq_conformance

# Both suites run even when the first has failures; the target fails if
# either did.
test: deps build asan
	@rc=0; \
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) || rc=1; \
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L 'unit|conformance' || rc=1; \
	exit $$rc

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L unit

demo: deps-build build
	@mkdir -p $(DEMO_DIR)
	$(BUILD)/vorq_gen_clip $(DEMO_CLIP) 352 288 60
	$(BUILD)/vorq --verbose -o $(DEMO_DIR)/demo.264 $(DEMO_CLIP)

bench: build
	$(BUILD)/vorq_bench

# The speed and compression table (README, "Speed").
measure:
	tools/measure.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(DEMO_DIR)
