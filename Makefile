# The two everyday commands: `make test` and `make demo`. Everything the build needs is
# installed by tools/install-deps.sh when missing.
JOBS ?= $(shell nproc)

.PHONY: test demo bench fuzz deps build-test build-release format clean

deps:
	@tools/install-deps.sh

build-test: deps
	@cmake --preset test >/dev/null
	@cmake --build --preset test -j $(JOBS)

build-release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

test: build-test
	@ctest --preset test -j $(JOBS)

demo: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target nelvo8-rig
	@build/release/tools/rig/nelvo8-rig --registry build/demo.reg tools/rig/demo.rig

bench: build-release
	@build/release/bench/nv_bench

# The card control fuzz target under clang, for FUZZ_SECONDS; its corpus grows across runs and
# a failing input is written to build/fuzz/ (crash-*, leak-*, timeout-*).
FUZZ_SECONDS ?= 60
fuzz:
	@tools/install-deps.sh fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@mkdir -p build/fuzz/corpus
	@build/fuzz/fuzz/card_control_fuzz -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=build/fuzz/ build/fuzz/corpus

format:
	@git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
