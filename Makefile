# Front door: `make demo` builds the two programs and the simulator and runs
# them on examples/, `make test` builds and runs every test suite, `make
# install` puts the programs and the plotting tools in $(PREFIX)/bin. All
# install missing build packages first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps build programs demo install test bench bench-quick sanitize tsan fuzz cluster-test clean

all: build

deps:
	@sh tools/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS cmake --build $(BUILD_DIR) -j $(JOBS)

# Only what the demo runs, its compiler output in a log shown on failure.
programs: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@echo "building kinstate, kinadj and kinsim in $(BUILD_DIR)/ (log: $(BUILD_DIR)/programs-build.log)"
	@env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS cmake --build $(BUILD_DIR) -j $(JOBS) --target kinstate kinadj kinsim \
	  >$(BUILD_DIR)/programs-build.log 2>&1 || { tail -n 40 $(BUILD_DIR)/programs-build.log; exit 1; }

demo: programs
	@sh examples/run.sh $(BUILD_DIR)

# kinstate and kinadj, and the plotting tools with the library they share in
# $(PREFIX)/share/kin/, where the installed tools look for it. DESTDIR is
# prepended to every installed path (for packaging).
install: programs
	install -d "$(DESTDIR)$(PREFIX)/bin" "$(DESTDIR)$(PREFIX)/share/kin"
	install -m 755 $(BUILD_DIR)/kinstate/kinstate $(BUILD_DIR)/kinadj/kinadj "$(DESTDIR)$(PREFIX)/bin/"
	install -m 755 tools/qqplot tools/manhattan tools/relplot "$(DESTDIR)$(PREFIX)/bin/"
	install -m 644 tools/plot_lib.sh "$(DESTDIR)$(PREFIX)/share/kin/"

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	@sh tools/install-deps.sh bench
	@sh bench/run.sh $(BUILD_DIR)

bench-quick: build
	@sh tools/install-deps.sh bench
	@sh bench/run.sh $(BUILD_DIR) --quick

# examples/slurm/ on a one-node Slurm cluster started on this machine (root).
cluster-test: build
	@sh tools/cluster_test.sh $(BUILD_DIR)

sanitize: deps
	@cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DKIN_SANITIZE=ON -DKIN_BENCH=OFF >/dev/null
	@env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS cmake --build build-sanitize -j $(JOBS)
	@cd build-sanitize && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) build-sanitize build-tsan build-fuzz

# The threaded pair pass, kinadj's threaded SNP pass, and the structure
# check, inbreeding and frequencies on threads (with a run whose check goes
# beside the rest) under ThreadSanitizer: the pair pass's suite in four
# shards side by side.
TSAN_SHARDS = 4
tsan: deps
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-fsanitize=thread -DKIN_BENCH=OFF >/dev/null
	@env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS cmake --build build-tsan -j $(JOBS) --target kinstate kinstate_scale_tests kinstate_format_tests kinadj kinsim kinadj_format_tests
	@status=0; \
	for shard in $$(seq 0 $$(($(TSAN_SHARDS) - 1))); do \
	  (KIN_BUILD_DIR=build-tsan TSAN_OPTIONS=halt_on_error=1 GTEST_TOTAL_SHARDS=$(TSAN_SHARDS) GTEST_SHARD_INDEX=$$shard \
	     build-tsan/tests/kinstate/kinstate_scale_tests --gtest_brief=1 >build-tsan/shard-$$shard.log 2>&1; \
	   echo $$? >build-tsan/shard-$$shard.status) & \
	done; \
	KIN_BUILD_DIR=build-tsan TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/kinadj/kinadj_format_tests --gtest_brief=1 \
	  --gtest_filter='KinadjThreads.*' || status=1; \
	KIN_BUILD_DIR=build-tsan TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/kinstate/kinstate_format_tests --gtest_brief=1 \
	  --gtest_filter='StructureCheck.*' || status=1; \
	wait; \
	for shard in $$(seq 0 $$(($(TSAN_SHARDS) - 1))); do \
	  cat build-tsan/shard-$$shard.log; \
	  [ "$$(cat build-tsan/shard-$$shard.status)" = 0 ] || status=1; \
	done; \
	exit $$status

# libFuzzer runs of every parser, and of every kernel against its twin,
# FUZZ_SECONDS each (needs clang).
FUZZ_SECONDS ?= 60
fuzz:
	@sh tools/install-deps.sh fuzz
	@cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIN_FUZZ=ON -DKIN_TESTS=OFF -DKIN_BENCH=OFF >/dev/null
	@env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS cmake --build build-fuzz -j $(JOBS) --target fuzz_kinadj_inputs fuzz_kinadj_kinship fuzz_kinstate_genotypes fuzz_option_inputs fuzz_pair_list fuzz_kernels
	@for t in kinadj_inputs:kinadj kinadj_kinship:kinship kinstate_genotypes:kinstate option_inputs:formats pair_list:pairs kernels:kernels; do \
	  name=$${t%%:*}; corpus=build-fuzz/corpus-$${t##*:}; mkdir -p $$corpus; \
	  cp -n tests/fuzz/corpus/$${t##*:}/* $$corpus/; \
	  build-fuzz/tests/fuzz/fuzz_$$name -max_total_time=$(FUZZ_SECONDS) -max_len=4096 $$corpus || exit 1; \
	done
