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

# The demo starts from a fresh hive every time, so a second run prints what the first did; the
# hive it leaves behind is build/demo.reg, to read or to start a script of your own from.
demo: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target nelvo8-rig
	@rm -f build/demo.reg
	@build/release/tools/rig/nelvo8-rig --registry build/demo.reg tools/rig/demo.rig

bench: build-release
	@build/release/bench/nv_bench

# The fuzz targets under clang, each for FUZZ_SECONDS: the card control device, then the ASIO
# device. Their corpora grow across runs (build/fuzz/corpus, build/fuzz/asio-corpus) and a
# failing input is written to build/fuzz/ (crash-*, asio-crash-*, ...). The report names the
# world the input ran in; the top of each target's source tells how to replay it.
# The target's world outlives its inputs, so an input that allocates more than it frees is the
# rule, not a leak: libFuzzer's leak hunt would run such inputs twice and scan the whole heap
# each time. Leaks of the driver's pool are the target's own check. Memory above FUZZ_RSS_MB is
# a failure: the run is meant to stay bounded however long it lasts. One process owns the corpus
# while it runs, so it does not look through the folder every second for units of others.
FUZZ_SECONDS ?= 60
FUZZ_RSS_MB ?= 1024
fuzz:
	@tools/install-deps.sh fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS) --target card_control_fuzz asio_device_fuzz
	@mkdir -p build/fuzz/corpus build/fuzz/asio-corpus
	@build/fuzz/fuzz/card_control_fuzz -max_total_time=$(FUZZ_SECONDS) -detect_leaks=0 -reload=0 \
		-rss_limit_mb=$(FUZZ_RSS_MB) -print_final_stats=1 -artifact_prefix=build/fuzz/ build/fuzz/corpus
	@build/fuzz/fuzz/asio_device_fuzz -max_total_time=$(FUZZ_SECONDS) -detect_leaks=0 -reload=0 \
		-rss_limit_mb=$(FUZZ_RSS_MB) -print_final_stats=1 -artifact_prefix=build/fuzz/asio- build/fuzz/asio-corpus

format:
	@git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
