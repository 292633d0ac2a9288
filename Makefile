# quotarch developer entry points. `make test` works on a fresh Debian machine: it installs what
# is missing (Debian packages, then a venv at .venv with the Python packages), builds into build/,
# and runs ctest and pytest.

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build
JOBS ?= $(shell nproc)

# Every bound the suites put on the machine's speed (a wait for a stand-in's answer, a child
# process's or a test's time limit) is multiplied by TIME_FACTOR, which the tests read as
# QUOTARCH_TEST_TIME_FACTOR: raise it on a slow or loaded machine (`make test TIME_FACTOR=3`). The
# ThreadSanitizer runs multiply it by TSAN_SLOWDOWN, the AddressSanitizer run by ASAN_SLOWDOWN, about
# what each sanitizer costs.
TIME_FACTOR ?= $(or $(QUOTARCH_TEST_TIME_FACTOR),1)
TSAN_SLOWDOWN := 4
ASAN_SLOWDOWN := 3
export QUOTARCH_TEST_TIME_FACTOR := $(TIME_FACTOR)
slowed_time_factor = $(shell awk 'BEGIN { print $(TIME_FACTOR) * $(1) }')
TSAN_TIME_FACTOR = $(call slowed_time_factor,$(TSAN_SLOWDOWN))
ASAN_TIME_FACTOR = $(call slowed_time_factor,$(ASAN_SLOWDOWN))
# ctest's time limit of a test (one that sets none of its own), 300 s at a factor of 1, scaled by
# the factor the run gives its tests ($(1)).
ctest_run = ctest --timeout $(shell awk 'BEGIN { printf "%d", 300 * $(1) }')

DEB_PACKAGES := build-essential pkg-config ninja-build ccache \
  libasio-dev libnghttp2-dev libssl-dev libcurl4-openssl-dev libzstd-dev \
  nlohmann-json3-dev libicu-dev libboost-dev libgtest-dev libgmock-dev libbenchmark-dev \
  protobuf-compiler libprotobuf-dev ca-certificates

.PHONY: all deps apt venv configure build test ctest pytest demo stand-ins bench wheel tsan asan \
  core-shuffled tsan-shuffled refusal-sweep clean

all: build

deps: apt venv

# Debian packages: nothing is done when all are installed; `apt-get update` runs once, only
# when something is missing.
apt:
	@missing=""; \
	for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  sudo=""; [ "$$(id -u)" = 0 ] || sudo="sudo"; \
	  echo "installing Debian packages:$$missing"; \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq; \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

# The venv is rebuilt only when pyproject.toml changes.
venv: $(VENV)/.deps-stamp

$(VENV)/.deps-stamp: pyproject.toml tools/pydeps.py
	@[ -x $(PY) ] || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --disable-pip-version-check $$($(PY) tools/pydeps.py build test) cmake
	@touch $@

$(BUILD)/build.ninja: | apt venv
	cmake -S . -B $(BUILD) -G Ninja -DQUOTARCH_WERROR=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dnanobind_DIR=$$($(PY) -m nanobind --cmake_dir)

configure: $(BUILD)/build.ninja

# Builds everything, then points the venv at the freshly built module (a .pth file), so that
# `.venv/bin/python -c "import quotarch"` sees the build without a reinstall.
build: deps configure
	cmake --build $(BUILD) -j $(JOBS)
	@site=$$($(PY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])'); \
	echo "$(abspath $(BUILD))/python" > $$site/quotarch-dev.pth

ctest: build
	$(call ctest_run,$(TIME_FACTOR)) --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The Python suite on PYTEST_WORKERS processes at once (pytest-xdist; each test's stand-ins pick
# their own ports), then the tests marked `whole_process` (Ctrl-C and signals raised in the test's
# own process) one after another with nothing else running. Exit status 5 of the second run
# means nothing was marked. `.venv/bin/python -m pytest` still runs everything in one process.
PYTEST_WORKERS ?= $(JOBS)
PYTEST_RUN := $(PY) -m pytest -q -n $(PYTEST_WORKERS) --dist worksteal -m "not whole_process" \
  || rc=1; $(PY) -m pytest -q -m whole_process || [ $$? = 5 ] || rc=1

pytest: build
	@rc=0; $(PYTEST_RUN); exit $$rc

test: build
	@rc=0; \
	$(call ctest_run,$(TIME_FACTOR)) --test-dir $(BUILD) --output-on-failure -j $(JOBS) || rc=1; \
	$(PYTEST_RUN); \
	exit $$rc

# The library from Python, end to end against the local stand-ins of the vendor's services
# (examples/demo.py starts them, then stops them whatever happens). The C++ core's own demo:
# examples/run_demo.sh build/examples/example_demo.
demo: build
	$(PY) examples/demo.py

# The stand-ins for a reader of the README's tour (testing/peers/tour.py): in market mode, with
# the folder the tour's blocks read; prints the settings to paste into a shell, stops on Ctrl-C.
stand-ins: build
	@$(PY) -m testing.peers.tour

# Every benchmark runs; one that did not complete makes the status non-zero at the end.
bench: build
	@rc=0; \
	for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b || rc=1; done; \
	echo "== bench/python_baseline.py"; $(PY) bench/python_baseline.py || rc=1; \
	echo "== bench/tick_lists_arrow.py"; $(PY) bench/tick_lists_arrow.py 2000000 1000000 || rc=1; \
	echo "== bench/small_calls.py"; $(PY) bench/small_calls.py || rc=1; \
	echo "== bench/flatfiles_memory.py"; $(PY) bench/flatfiles_memory.py || rc=1; \
	echo "== bench/strevo_distance.py"; $(PY) bench/strevo_distance.py || rc=1; \
	exit $$rc

# One allocation refused off the main thread at every point of a warm client's calls (a shim
# preloaded into a child process, python/tests/refusal/): a historical list and stream, a live
# start, stop and reconnect, a flat-file pull and a first client. Prints the outcomes per
# operation; fails when a point ended its process, left a call waiting or the next call unserved.
# REFUSAL_POINTS caps the points of an operation (every n-th beyond it). `make test` runs a few.
REFUSAL_POINTS ?= 60

refusal-sweep: build
	$(PY) python/tests/refusal/sweep.py --points $(REFUSAL_POINTS)

# Every core test under ThreadSanitizer, in a tree of its own (not part of `make test`): the core,
# vexa and the tests are instrumented; no Python module, benchmarks or examples (the venv's
# interpreter runs the generators and the stand-ins). A report fails its test; tools/tsan.supp
# lists the few reports from inside libraries TSan cannot see into, each with its reason.
TSAN_BUILD := build-tsan
TSAN_OPTIONS_ALL := suppressions=$(abspath tools/tsan.supp) second_deadlock_stack=1

$(TSAN_BUILD)/build.ninja: | apt venv
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DQUOTARCH_TSAN=ON -DQUOTARCH_BUILD_PYTHON=OFF \
	  -DQUOTARCH_BUILD_BENCH=OFF -DQUOTARCH_BUILD_EXAMPLES=OFF -DPython_EXECUTABLE=$(abspath $(PY))

tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS="$(TSAN_OPTIONS_ALL)" QUOTARCH_TEST_TIME_FACTOR=$(TSAN_TIME_FACTOR) \
	  $(call ctest_run,$(TSAN_TIME_FACTOR)) --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

# Every core test under AddressSanitizer and UndefinedBehaviorSanitizer, in a tree of its own
# (build-asan; not part of `make test`), instrumented and run as the ThreadSanitizer tree is.
# Any report fails its test: ASan and UBSan both stop at the first one, with its stack. Leaks
# are reported at exit (tools/lsan.supp: only allocations made inside libraries whose lifetime
# we do not own, each with its reason).
ASAN_BUILD := build-asan
ASAN_ENV := ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1" \
  LSAN_OPTIONS="suppressions=$(abspath tools/lsan.supp):print_suppressions=0" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# Optimised at -O1: a report's stack keeps more of its frames than at -O2, and the
# instrumented tree builds sooner.
$(ASAN_BUILD)/build.ninja: | apt venv
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DQUOTARCH_ASAN=ON -DQUOTARCH_BUILD_PYTHON=OFF \
	  -DQUOTARCH_BUILD_BENCH=OFF -DQUOTARCH_BUILD_EXAMPLES=OFF -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"

asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(ASAN_ENV) QUOTARCH_TEST_TIME_FACTOR=$(ASAN_TIME_FACTOR) \
	  $(call ctest_run,$(ASAN_TIME_FACTOR)) --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The whole core suite in one process, in a random order and repeated (ctest runs every case in
# a process of its own, so this is where a test that depends on what an earlier one left behind
# in a shared stand-in or client shows): `make core-shuffled`, and the same under ThreadSanitizer
# with `make tsan-shuffled`. CORE_REPEAT sets the rounds, CORE_SEED the order (0: a new one each
# run; the seed is printed), CORE_FILTER a --gtest_filter.
CORE_REPEAT ?= 5
CORE_SEED ?= 0
CORE_FILTER ?= *
CORE_SHUFFLED = seed=$(CORE_SEED); [ "$$seed" != 0 ] || seed=$$((RANDOM % 99999 + 1)); \
  echo "core tests shuffled, first seed $$seed (CORE_SEED=$$seed repeats this order)"; \
  $(1) --gtest_shuffle --gtest_repeat=$(CORE_REPEAT) --gtest_random_seed=$$seed \
  --gtest_filter='$(CORE_FILTER)' --gtest_brief=1

core-shuffled: build
	@$(call CORE_SHUFFLED,$(BUILD)/core/core_tests)

tsan-shuffled: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target core_tests
	@$(call CORE_SHUFFLED,TSAN_OPTIONS="$(TSAN_OPTIONS_ALL)" \
	  QUOTARCH_TEST_TIME_FACTOR=$(TSAN_TIME_FACTOR) $(TSAN_BUILD)/core/core_tests)

# A wheel through scikit-build-core, as `pip install .` builds it, but in a build folder kept
# between runs (build/wheel-<tag>; a plain `pip install .` builds in a temporary one), on JOBS
# compile jobs.
wheel: venv
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip wheel --no-deps -w dist \
	  -C build-dir='build/wheel-{wheel_tag}' .

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD) dist
