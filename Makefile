# Two entry points: `make run` and `make test`. Both install what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
PACKAGES := cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev

.PHONY: deps run test build-release build-test build-tsan test-tsan bench clean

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
test: build-test build-release test-tsan
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 600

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
	  exit $$status

bench: build-release
	@for b in build/release/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf build
