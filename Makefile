# Set-up, build and test entry points. `make test` is what CI runs.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test headers bench asan tsan tsan-ci run fuzz clean

all: build

deps:
	./scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

# A build directory made for another BUILD_TYPE is configured again first.
build: deps $(BUILD_DIR)/build.ninja
	@grep -qx 'CMAKE_BUILD_TYPE:STRING=$(BUILD_TYPE)' $(BUILD_DIR)/CMakeCache.txt || \
	  cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Docker tests fail rather than skip here: the kit starts an engine and
# builds the local test images first. Then the packages with threads of
# their own are tested again under the thread sanitizer (tsan-ci).
test: build
	@if [ -x scripts/docker-test-kit ]; then ./scripts/docker-test-kit; fi
	cd $(BUILD_DIR) && VELLICOR_REQUIRE_DOCKER=1 ctest --output-on-failure -j $(JOBS)
	$(MAKE) tsan-ci JOBS=$(JOBS)

# Every header compiled on its own (the default build checks only the
# include orders that once failed).
headers: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target header_check

bench: build
	@set -e; for b in $$(find $(BUILD_DIR) -name '*_bench' -type f -perm -u+x | sort); do \
	  echo "== $$b"; $$b; done
	./scripts/bench-exec 200 20 $(BUILD_DIR)
	./scripts/bench-step-files $(BUILD_DIR)
	./scripts/bench-host-steps $(BUILD_DIR)
	./scripts/bench-daemon-log 10000000 60 $(BUILD_DIR)
	./scripts/bench-add-mask $(BUILD_DIR)
	./scripts/bench-strangers 10 $(BUILD_DIR)
	./scripts/bench-job-runs $(BUILD_DIR)
	./scripts/bench-daemon-idle 30 $(BUILD_DIR)

# The address sanitizer build: the engine-free tests (the request-head fuzz
# target among them, for 25 s), then the daemon's
# memory after a container task (DaemonMemory.*; it skips when no Docker
# engine answers). CI's `make test` makes no address sanitizer build.
asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLICOR_SANITIZE=address
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) -LE docker
	cd build-asan && ctest --output-on-failure -L docker -R '^DaemonMemory\.'

# The concurrent parts under the thread sanitizer.
TSAN_TESTS ?= .
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLICOR_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -LE docker -R '$(TSAN_TESTS)'

# What CI runs under the thread sanitizer: the tests of the packages that
# start threads of their own, built alone (the rest of build-tsan is not
# needed). Docker test executables are not built here; their tests, and the
# placeholders ctest lists for them, are left out.
TSAN_CI_DIRS = support/context support/http support/process engine/pkg/common engine/pkg/artifactcache \
  engine/pkg/artifacts internal/app/poll internal/pkg/report engine/pkg/runner
TSAN_CI_TARGETS = context_test http_test process_test common_test artifactcache_test artifacts_test poll_test \
  report_test runner_test
tsan-ci: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLICOR_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_CI_TARGETS)
	@set -e; for d in $(TSAN_CI_DIRS); do \
	  echo "== thread sanitizer: $$d"; \
	  (cd build-tsan/$$d && ctest --output-on-failure -j $(JOBS) -LE docker -E '_docker_test_NOT_BUILT$$'); \
	done

# The fuzz targets: libFuzzer binaries when CMAKE_FLAGS picks clang
# (-DCMAKE_CXX_COMPILER=clang++), else drivers that replay the files given
# (http_fuzz: that runs its corpus and changed inputs for the seconds given).
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLICOR_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target model_fuzz exprparser_fuzz tar_fuzz http_fuzz

# The example workflow of examples/host, run on this machine: no Docker and
# no network needed. Its artifact server keeps its files in a temporary
# directory.
run: build
	./$(BUILD_DIR)/vellicor_runner exec -C examples/host -i -self-hosted \
	  -s EXAMPLE_SECRET=an-example-secret --artifact-server-path=

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz
