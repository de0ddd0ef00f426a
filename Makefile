# Entry points for people and CI. Each target installs what is missing first.
JOBS       ?= $(shell nproc)
BUILD      ?= build
ARGS       ?=
GENERATOR  := -G Ninja

.PHONY: all deps run build-release test test-unit test-fuzz format-check format bench bench-peer soak clean

all: build-release

deps:
	@./tools/install-deps.sh

build-release: deps
	cmake -S . -B $(BUILD)/release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DKIVO_BUILD_TESTS=OFF \
	  -DKIVO_BUILD_BENCH=ON
	cmake --build $(BUILD)/release -j $(JOBS)

# Builds the daemon and runs it offline (no receiver hardware, no network) with the configuration
# shipped in the repository, fed by the replay tool with a recorded stream on a loopback port;
# its status, PID and log files go to $(BUILD)/run. The daemon starts once the replay listens
# (at most 10 s later), so its first connection finds the port open. Ctrl-C stops both.
# --offline is also given on the command line, where the clock looks for it.
# More options after ARGS= (for example ARGS="--sleep=1"); a --name=value given there wins.
RUN_DIR     := $(abspath $(BUILD))/run
RUN_CONFIG  := $(CURDIR)/cpp/decoder/sbs1tcp/config/kivofeed-offline.ini
REPLAY      := python3 $(CURDIR)/tools/replay/beast_replay.py $(CURDIR)/tools/replay/sample.beast
REPLAY_PORT := 30105
REPLAY_READY := $(RUN_DIR)/replay.ready
run: build-release
	@mkdir -p $(RUN_DIR)
	@rm -f $(REPLAY_READY); \
	$(REPLAY) --port $(REPLAY_PORT) --ready-file $(REPLAY_READY) & replay=$$!; \
	trap 'kill $$replay 2>/dev/null; wait $$replay 2>/dev/null; rm -f $(REPLAY_READY)' EXIT; \
	tries=0; \
	until [ -e $(REPLAY_READY) ]; do \
	  if ! kill -0 $$replay 2>/dev/null || [ $$tries -ge 100 ]; then \
	    echo "make run: the replay tool is not listening on port $(REPLAY_PORT)" >&2; exit 1; \
	  fi; \
	  tries=$$((tries + 1)); sleep 0.1; \
	done; \
	$(BUILD)/release/cpp/decoder/sbs1tcp/kivofeed $(ARGS) --config-file=$(RUN_CONFIG) \
	  --offline=yes --monitor-file=$(RUN_DIR)/decoder.txt --write-pid=$(RUN_DIR)/kivofeed.pid \
	  --log-path=$(RUN_DIR)

# The sources' layout, unit tests under AddressSanitizer and UndefinedBehaviorSanitizer, each
# fuzz target briefly, the one-definition check build, and the optimised build that ships (its
# warnings differ).
test: format-check test-unit test-fuzz test-odr build-release

# Every C++ source is in the form its .clang-format gives, as Debian's clang-format-14 writes it
# (pinned: other versions lay some constructs out differently). `make format` rewrites them so.
CLANG_FORMAT := /usr/bin/clang-format-14
CXX_SOURCES   = find . \( -path ./$(BUILD) -o -path ./node_modules -o -path ./.git \) -prune -o \
                  -type f \( -name '*.cpp' -o -name '*.h' \) -print0
format-check: deps
	$(CXX_SOURCES) | xargs -0 $(CLANG_FORMAT) --dry-run --Werror

format: deps
	$(CXX_SOURCES) | xargs -0 $(CLANG_FORMAT) -i

# The unit tests in parallel, then those whose subject is a real-time rate over real sockets
# (label "realtime"), one at a time, so that the rest of the suite does not take their time.
test-unit: deps
	cmake -S . -B $(BUILD)/test $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DKIVO_SANITIZE=ON
	cmake --build $(BUILD)/test -j $(JOBS)
	cd $(BUILD)/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300 -LE realtime && \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j 1 --timeout 300 -L realtime --no-tests=ignore

test-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_FUZZ=ON
	cmake --build $(BUILD)/fuzz -j $(JOBS) --target fuzzers
	cd $(BUILD)/fuzz && ctest --output-on-failure -j $(JOBS) -L fuzz --no-tests=ignore

# Every target built (never run) with link-time optimisation, which sees all translation units
# at once: a type defined differently in two of them fails the build. Unoptimised, to keep the
# link-time compile cheap.
.PHONY: test-odr
test-odr: deps
	cmake -S . -B $(BUILD)/odr $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
	  -DKIVO_ODR_CHECK=ON -DKIVO_BUILD_BENCH=ON
	cmake --build $(BUILD)/odr -j $(JOBS)

# Release-mode benchmarks (never part of the tests).
bench: build-release
	@for b in $(BUILD)/release/bench/bench_*; do if [ -x "$$b" ]; then "$$b" || exit 1; fi; done

# The release daemon beside dump1090-mutability --net-only, fed the same streams at the same
# moment: decode-only at 1, 1000 and 3072 aircraft, and the full path as the soak runs it; in
# private namespaces (needs root); prints one table. About seven minutes, a few more the first
# time, which makes the recordings (kept under $(BUILD)/bench-peer/traffic).
bench-peer: build-release
	/usr/bin/python3 tools/traffic/cpu_versus_dump1090.py \
	  $(BUILD)/release/cpp/decoder/sbs1tcp/kivofeed $(abspath $(BUILD))/bench-peer

# The daemon for SOAK_MINUTES (default 10) against loopback stand-ins of every service, with
# faults and clock steps, in private namespaces (needs root); prints one table of figures.
SOAK_MINUTES ?= 10
soak: build-release
	SOAK_MINUTES=$(SOAK_MINUTES) /usr/bin/python3 tools/soak/soak.py \
	  $(BUILD)/release/cpp/decoder/sbs1tcp/kivofeed $(abspath $(BUILD))/soak

clean:
	rm -rf $(BUILD)
