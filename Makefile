# Two entry points: `make run` and `make test`. Both install what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# The control panel needs wx and, for its tests and `make run` without a display, a virtual X
# server with the tools that drive and photograph it.
PACKAGES := cmake ninja-build g++ lld python3 pkg-config libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev \
            libwxgtk3.2-dev xvfb xauth xdotool imagemagick fonts-dejavu-core

.PHONY: deps run test build-release build-run build-test build-tsan test-asan test-tsan bench clean

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing >/dev/null; \
	fi

# The release configuration makes the programs, modules, libraries and benchmarks (the tests run
# in the sanitizer builds); `make run` builds only what the run loads.
CONFIGURE_RELEASE := cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_TESTS=OFF
build-release: deps
	@$(CONFIGURE_RELEASE) >/dev/null
	@cmake --build build/release -j $(JOBS)

build-test: deps
	@cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVA_SANITIZE=ON >/dev/null
	@cmake --build build/test -j $(JOBS)

# Only what the run loads (CMake's run-programs: kovasim, Vorn, the ASIO driver and the library
# modules); `make test` and `make bench` build the rest of the release configuration.
build-run: deps
	@$(CONFIGURE_RELEASE) >/dev/null
	@cmake --build build/release -j $(JOBS) --target run-programs

# kovasim, then the control panel on the same machine options: on the display until it is closed,
# or without one for a few seconds on a virtual X server, printing what its General page showed
# and saving a screenshot.
RUN_OPTIONS ?= --devices 2
run: build-run
	./build/release/tools/kovasim/kovasim $(RUN_OPTIONS)
	@set -o pipefail; if [ -n "$$DISPLAY" ]; then ./build/release/tools/vorn/Vorn $(RUN_OPTIONS); \
	else GDK_BACKEND=x11 NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1280x1024x24" \
	  ./build/release/tools/vorn/Vorn $(RUN_OPTIONS) --exit-after 5 --report --screenshot build/vorn.png \
	  | grep -v -e '^update_' -e '^my' && echo "screenshot: build/vorn.png"; fi

# The optimised build is compiled too: it is what `make run` uses, and -O2 finds warnings of its own.
# Each test run has the next builds compiling beside it at the lowest priority: the tests keep
# the processors they use (their real-time machines included) and the builds take what is left.
# A build's output goes to build/<its name>.log, shown if it fails.
test: build-test
	@$(call BESIDE,build-release build-tsan,release-tsan-build,test-asan)
	@$(call BESIDE,build-fuzz,fuzz-build,test-tsan)
	$(MAKE) --no-print-directory fuzz FUZZ_RUNS=$(FUZZ_TEST_RUNS) SCENARIOS=0 \
	  $(foreach t,$(FUZZ_TARGETS),$(if $(FUZZ_TEST_RUNS_$(t)),FUZZ_RUNS_$(t)=$(FUZZ_TEST_RUNS_$(t))))
	$(MAKE) --no-print-directory scenarios SCENARIOS=$(SCENARIO_TEST_COUNT) SCENARIO_SECONDS=8

# $(call BESIDE,build targets,log name,test target): the builds at nice 19 while the tests run.
BESIDE = nice -n 19 $(MAKE) --no-print-directory $(1) > build/$(2).log 2>&1 & builds=$$!; \
  $(MAKE) --no-print-directory $(3); tests=$$?; \
  wait $$builds; built=$$?; \
  if [ $$built != 0 ]; then cat build/$(2).log; echo "make test: $(1) failed"; fi; \
  [ $$tests = 0 ] && [ $$built = 0 ]

test-asan: build-test
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 600
	@$(call COUNT_TESTS,build/test,AddressSanitizer)

# Each CTest entry runs one suite: the count of tests GoogleTest passed in a build's last run.
COUNT_TESTS = grep -hE '^\[  PASSED  \] [0-9]+ tests?\.' $(1)/Testing/Temporary/LastTest.log \
  | awk '{ n += $$4 } END { print "$(2): " n + 0 " tests passed" }'

# ThreadSanitizer: every test again; any report fails its test (halt_on_error), and the log is
# checked as well. setarch -R keeps TSan's fixed memory layout on kernels with wide mmap
# randomisation ("unexpected memory mapping").
TSAN_RUN := $(shell setarch "$$(uname -m)" -R true 2>/dev/null && echo setarch "$$(uname -m)" -R)
build-tsan: deps
	@cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVA_TSAN=ON >/dev/null
	@cmake --build build/tsan -j $(JOBS)

test-tsan: build-tsan
	@echo "ThreadSanitizer: build/tsan"
	@cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $(TSAN_OPTIONS)" \
	  $(TSAN_RUN) ctest --output-on-failure -j $(JOBS) --timeout 600 2>&1 | tee ctest.log; \
	  status=$${PIPESTATUS[0]}; \
	  if grep -q "WARNING: ThreadSanitizer" ctest.log; then echo "ThreadSanitizer reported"; exit 1; fi; \
	  $(call COUNT_TESTS,.,ThreadSanitizer); \
	  exit $$status

bench: build-release
	@for b in build/release/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true
	@bench/realtime.sh build/release/tools/kovasim/kovasim $(REALTIME_SECONDS)

clean:
	rm -rf build

# ---- fuzzing ---------------------------------------------------------------------------------
# The fuzz targets under fuzz/, built with clang, libFuzzer, ASan and UBSan in build/fuzz, each run
# for FUZZ_RUNS executions from its checked-in corpus (fuzz/corpus/<target>); `make test` runs a
# short round. New inputs go to build/fuzz/corpus, findings to build/fuzz/findings.
# FUZZ_RUNS_<target> sets one target's executions instead of FUZZ_RUNS, FUZZ_TEST_RUNS_<target>
# its share of `make test`'s round; `make fuzz FUZZ_TARGETS=<target>` runs one target.
FUZZ_PACKAGES := clang libclang-rt-14-dev
FUZZ_RUNS ?= 1000000
FUZZ_TEST_RUNS ?= 20
# Each target's share of the round, about a minute or two on one core: an input of device input
# is a device's whole life on a fresh machine (some 10 to 20 a second), one of the control codes
# a few milliseconds.
FUZZ_TEST_RUNS_device_input_fuzz ?= 1000
FUZZ_TEST_RUNS_control_codes_fuzz ?= 20000
# FUZZ_RUNS is shared out among this many fuzzers running side by side, each with its own seed.
FUZZ_JOBS ?= $(JOBS)
FUZZ_TARGETS := device_input_fuzz control_codes_fuzz

.PHONY: deps-fuzz build-fuzz fuzz

deps-fuzz:
	@$(MAKE) --no-print-directory deps PACKAGES="$(FUZZ_PACKAGES)"

build-fuzz: deps deps-fuzz
	@cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DKOVA_SANITIZE=ON -DKOVA_FUZZ=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz: build-fuzz
	@for target_runs in $(foreach t,$(FUZZ_TARGETS),$(t):$(or $(FUZZ_RUNS_$(t)),$(FUZZ_RUNS))); do \
	  t=$${target_runs%%:*}; runs=$${target_runs##*:}; \
	  mkdir -p build/fuzz/corpus/$$t build/fuzz/findings/$$t build/fuzz/logs/$$t || exit 1; \
	  per_job=$$(( ($$runs + $(FUZZ_JOBS) - 1) / $(FUZZ_JOBS) )); pids=""; \
	  for j in $$(seq 1 $(FUZZ_JOBS)); do \
	    ./build/fuzz/fuzz/$$t -runs=$$per_job -seed=$$j -detect_leaks=0 -print_final_stats=1 \
	      -artifact_prefix=build/fuzz/findings/$$t/ build/fuzz/corpus/$$t fuzz/corpus/$$t \
	      > build/fuzz/logs/$$t/job$$j.log 2>&1 & pids="$$pids $$!"; \
	  done; \
	  failed=0; for p in $$pids; do wait $$p || failed=1; done; \
	  for j in $$(seq 1 $(FUZZ_JOBS)); do \
	    echo "$$t job $$j:" $$(grep -E "^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)" build/fuzz/logs/$$t/job$$j.log | tr '\n' ' '); \
	  done; \
	  if [ $$failed != 0 ]; then \
	    for j in $$(seq 1 $(FUZZ_JOBS)); do tail -n 40 build/fuzz/logs/$$t/job$$j.log; done; \
	    echo "$$t: a finding; its input is in build/fuzz/findings/$$t"; exit 1; \
	  fi; \
	done
	@if [ "$(SCENARIOS)" != 0 ]; then $(MAKE) --no-print-directory scenarios; fi

# Random kovasim scenarios on the release build, each run twice against its invariants
# (tools/scenarios): `make test` runs a few from a fixed seed, `make fuzz` SCENARIOS of them.
SCENARIOS ?= 200
SCENARIO_TEST_COUNT ?= 4
SCENARIO_SEED ?= 46
SCENARIO_SECONDS ?= 12
.PHONY: scenarios
scenarios: build-release
	python3 tools/scenarios/kova_scenarios.py --kovasim build/release/tools/kovasim/kovasim \
	  --seed $(SCENARIO_SEED) --count $(SCENARIOS) --seconds-max $(SCENARIO_SECONDS) --jobs $(FUZZ_JOBS)
