# Two entry points: `make demo` and `make test`. Everything else is plumbing.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DEMO_DIR ?= demo
DEMO_CLIP := $(DEMO_DIR)/synthetic_352x288.yuv

.PHONY: all build configure asan asan-configure tsan tsan-build tsan-configure test unit demo deps deps-build bench measure clean fuzz fuzz-build install

all: build

deps-build:
	@tools/install-deps.sh build

deps:
	@tools/install-deps.sh all

# The configure step runs every time (a fraction of a second when nothing
# changed): a build directory made before an optional package was installed
# (`make demo` on a fresh machine, then `make test`, which installs the test
# packages) would otherwise keep building without it.
configure:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

asan-configure:
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORQ_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null

asan: asan-configure
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target vorq_unit vorq_c_api vorq_conformance

# `make tsan`: the tests that run threads, built with ThreadSanitizer and
# run; a reported race fails the test. The sanitizer needs a narrower
# address-space layout than some kernels give by default: the runs go without
# randomisation where the system allows it.
tsan-configure:
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORQ_TSAN=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null

tsan-build: tsan-configure
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target vorq_unit vorq_conformance

NORANDOM := $(shell setarch $$(uname -m) -R true >/dev/null 2>&1 && echo setarch $$(uname -m) -R)
TSAN_RUN = TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(NORANDOM) \
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -L tsan

tsan: tsan-build
	$(TSAN_RUN)

# make install PREFIX=/some/where (default /usr/local): the vorq program,
# the static and the shared library, core/vorq.h and vorq.pc.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# All suites run even when one has failures; the target fails if any did.
# The packages come first, then each build in its turn (also under make -j).
test: deps
	@$(MAKE) --no-print-directory build
	@$(MAKE) --no-print-directory asan
	@$(MAKE) --no-print-directory tsan-build
	@rc=0; \
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) || rc=1; \
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L 'unit|conformance' || rc=1; \
	$(TSAN_RUN) || rc=1; \
	exit $$rc

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L unit

demo: deps-build
	@$(MAKE) --no-print-directory build
	@mkdir -p $(DEMO_DIR)
	$(BUILD)/vorq_gen_clip $(DEMO_CLIP) 352 288 60
	$(BUILD)/vorq --verbose -o $(DEMO_DIR)/demo.264 $(DEMO_CLIP)

bench: build
	$(BUILD)/vorq_bench

# The speed and compression table (README, "Speed").
measure:
	tools/measure.sh

# Fuzzing (not part of `make test`): builds the libFuzzer targets with clang
# in $(FUZZ_BUILD), writes the seed corpus and runs each target for
# FUZZ_TIME seconds. New corpus entries stay in $(FUZZ_BUILD)/corpus/<target>,
# crashing inputs go to $(FUZZ_BUILD)/crashes/<target>/.
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 60
FUZZ_TARGETS ?= y4m avi cqm options zones params stats eval

$(FUZZ_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORQ_FUZZ=ON

fuzz-build: $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all

# The paths are absolute: some targets work in a directory of their own.
FUZZ_DIR = $(abspath $(FUZZ_BUILD))
fuzz: fuzz-build
	$(FUZZ_DIR)/tests/fuzz/fuzz_seeds $(FUZZ_DIR)/corpus
	@rc=0; for t in $(FUZZ_TARGETS); do \
	  echo "== fuzz_$$t: $(FUZZ_TIME) s"; \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t $(FUZZ_DIR)/crashes/$$t; \
	  $(FUZZ_DIR)/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_TIME) -timeout=10 -rss_limit_mb=2048 \
	    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/crashes/$$t/ \
	    $(FUZZ_DIR)/corpus/$$t </dev/null || rc=1; \
	done; exit $$rc

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(DEMO_DIR) $(FUZZ_BUILD)
