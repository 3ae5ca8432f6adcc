# Two entry points: `make run` and `make test`. Both install what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
PACKAGES := cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev

.PHONY: deps run test build-release build-test bench clean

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

build-release: deps
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build/release -j $(JOBS)

build-test: deps
	@cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVA_SANITIZE=ON >/dev/null
	@cmake --build build/test -j $(JOBS)

run: build-release
	./build/release/tools/kovasim/kovasim --devices 2

# The optimised build is compiled too: it is what `make run` uses, and -O2 finds warnings of its own.
test: build-test build-release
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) --no-print-directory fuzz FUZZ_RUNS=$(FUZZ_TEST_RUNS)

bench: build-release
	@for b in build/release/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf build

# ---- fuzzing ---------------------------------------------------------------------------------
# The fuzz targets under fuzz/, built with clang, libFuzzer, ASan and UBSan in build/fuzz, each run
# for FUZZ_RUNS executions from its checked-in corpus (fuzz/corpus/<target>); `make test` runs a
# short round. New inputs go to build/fuzz/corpus, findings to build/fuzz/findings.
FUZZ_PACKAGES := clang-16 libclang-rt-16-dev
FUZZ_RUNS ?= 1000000
FUZZ_TEST_RUNS ?= 20
FUZZ_TARGETS := device_input_fuzz

.PHONY: deps-fuzz build-fuzz fuzz

deps-fuzz:
	@$(MAKE) --no-print-directory deps PACKAGES="$(FUZZ_PACKAGES)"

build-fuzz: deps deps-fuzz
	@cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 \
	  -DCMAKE_CXX_COMPILER=clang++-16 -DKOVA_SANITIZE=ON -DKOVA_FUZZ=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz: build-fuzz
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t build/fuzz/findings/$$t && \
	  ./build/fuzz/fuzz/$$t -runs=$(FUZZ_RUNS) -detect_leaks=0 -print_final_stats=1 \
	    -artifact_prefix=build/fuzz/findings/$$t/ build/fuzz/corpus/$$t fuzz/corpus/$$t \
	    || exit 1; \
	done
