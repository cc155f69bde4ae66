# Front door of the build. `make run` and `make test` work on a fresh machine:
# each first installs the Debian packages it needs and no others (the groups
# of scripts/install-deps.sh).
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
CMAKE_FLAGS ?=
CTEST = ctest --output-on-failure -j $(JOBS) --timeout 600

PREFIX ?= /usr/local
# The install components `make install` builds and installs: library (libvantor,
# its headers, CMake package and vantor.pc), http (libvantor_http), jetstream
# (libvantor_jetstream) and tool (bin/vantor).
COMPONENTS ?= library http jetstream tool

# Every part but the library, off; a build turns on what it needs.
PARTS_OFF = -DVANTOR_BUILD_PROGRAMS=OFF -DVANTOR_BUILD_TESTS=OFF -DVANTOR_BUILD_BENCH=OFF \
  -DVANTOR_BUILD_HTTP=OFF -DVANTOR_BUILD_JETSTREAM=OFF -DVANTOR_BUILD_PYTHON=OFF

.PHONY: all deps build run install test test-normal test-asan test-tsan stress bench fuzz lint format clean

all: build

deps:
	@./scripts/install-deps.sh

deps-%:
	@./scripts/install-deps.sh $*

# The tests' build: the library, both programs, the HTTP and JetStream
# libraries, the tool and every test; the benchmarks are `make bench`'s.
build/CMakeCache.txt: | deps-test
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_WERROR=ON -DVANTOR_BUILD_BENCH=OFF $(CMAKE_FLAGS)

build: deps-test build/CMakeCache.txt
	cmake --build build -j $(JOBS)

# Builds only the demonstration and the library it links, in a build of
# their own that needs no package beyond the library's, then runs it in a
# scratch directory; run it twice to see the restore of the first run's
# message.
build-run/CMakeCache.txt: | deps-run
	cmake -S . -B build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo $(PARTS_OFF) -DVANTOR_BUILD_PROGRAMS=ON \
	  -DVANTOR_INSTALL=OFF $(CMAKE_FLAGS)

run: deps-run build-run/CMakeCache.txt
	cmake --build build-run -j $(JOBS) --target vantor_examples
	@mkdir -p run/logs
	cd run && ../build-run/bin/examples

# Installs COMPONENTS under PREFIX (default /usr/local), from a build that
# holds the installable parts only.
build-install/CMakeCache.txt: | deps-http deps-jetstream
	cmake -S . -B build-install -DCMAKE_BUILD_TYPE=RelWithDebInfo $(PARTS_OFF) \
	  -DVANTOR_BUILD_HTTP=ON -DVANTOR_BUILD_JETSTREAM=ON $(CMAKE_FLAGS)

install: deps-http deps-jetstream build-install/CMakeCache.txt
	cmake --build build-install -j $(JOBS) --target vantor vantor_http vantor_jetstream vantor_cli
	@set -e; for c in $(COMPONENTS); do cmake --install build-install --prefix $(PREFIX) --component $$c; done

test: test-normal test-asan test-tsan

test-normal: build
	cd build && $(CTEST)

# The long campaigns: 1,000 power cuts of a broker at work (printing its
# rounds per minute), and 1,000 SIGKILL rounds through the broker's puts and
# through a consumer's commits and an acknowledging consumer's answers
# and through a pattern consumer's fetches and commits (`make test` runs 100,
# 100, 20, 100 and 50); 5,000 slow and idle HTTP
# connections held for a minute (`make test` holds 300 for 3 s).
stress: build
	cd build && VANTOR_KILL_ROUNDS=1000 ctest --output-on-failure --timeout 7200 -R '^(BrokerCrash|ConsumerCrash|AckConsumerCrash|PatternConsumerCrash)\.'
	cd build && VANTOR_SLOW_CLIENTS=5000 VANTOR_SLOW_SECONDS=60 ctest --output-on-failure --timeout 900 -R '^SlowClientsConcurrentTest\.'
	@cd build && VANTOR_POWERCUT_ROUNDS=1000 ctest -V --timeout 7200 -R '^PowerCutCampaign\.' \
	  > powercut-stress.log 2>&1; rc=$$?; \
	  grep -E 'power cuts:|Failure|FAILED|tests passed' powercut-stress.log; \
	  [ $$rc -eq 0 ] || echo "see build/powercut-stress.log"; exit $$rc

build-asan/CMakeCache.txt: | deps-test
	cmake -S . -B build-asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
	  -DVANTOR_WERROR=ON -DVANTOR_SANITIZE=address,undefined $(CMAKE_FLAGS)

test-asan: deps-test build-asan/CMakeCache.txt
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

build-tsan/CMakeCache.txt: | deps-test
	cmake -S . -B build-tsan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVANTOR_WERROR=ON -DVANTOR_SANITIZE=thread $(CMAKE_FLAGS)

# Only the tests labelled "concurrent" run under ThreadSanitizer.
test-tsan: deps-test build-tsan/CMakeCache.txt
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 setarch -R $(CTEST) -L concurrent

build-bench/CMakeCache.txt: | deps-bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF $(CMAKE_FLAGS)

bench: deps-bench build-bench/CMakeCache.txt
	cmake --build build-bench -j $(JOBS)
	@set -e; for b in build-bench/bin/bench_*; do echo "== $$b"; $$b; done
	@if [ -d build-bench/python/vantor ]; then echo "== bench/python/python_bench.py"; \
	  PYTHONPATH=build-bench/python /usr/bin/python3 bench/python/python_bench.py; fi

build-fuzz/CMakeCache.txt: | deps-fuzz
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVANTOR_BUILD_FUZZ=ON -DVANTOR_BUILD_BENCH=OFF -DBUILD_TESTING=OFF -DVANTOR_SANITIZE=address,undefined $(CMAKE_FLAGS)

# Short runs of every fuzzer from its checked-in corpus; FUZZ_SECONDS each.
fuzz: deps-fuzz build-fuzz/CMakeCache.txt
	cmake --build build-fuzz -j $(JOBS)
	@set -e; for f in build-fuzz/bin/fuzz_*; do \
	  name=$$(basename $$f); mkdir -p build-fuzz/corpus/$$name; \
	  seeds=fuzz/corpus/$$name; [ -d $$seeds ] || seeds=; \
	  echo "== $$name ($(FUZZ_SECONDS)s)"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=1024 -malloc_limit_mb=64 build-fuzz/corpus/$$name $$seeds; \
	done

build-lint/CMakeCache.txt: | deps-lint
	cmake -S . -B build-lint -DCMAKE_CXX_COMPILER=clang++ -DVANTOR_WERROR=ON $(CMAKE_FLAGS)

SOURCES = $(shell git ls-files '*.cc' '*.h')

# clang-tidy runs one process per tracked .cc, $(JOBS) at a time. Files the
# lint build does not compile (the fuzzers) get flags inferred from their
# neighbours in the compilation database. Each file's findings are printed in
# one piece, without clang's "N warnings generated." count.
lint: deps-lint build-lint/CMakeCache.txt
	@echo "clang-format --dry-run --Werror on $(words $(SOURCES)) files"
	@clang-format --dry-run --Werror $(SOURCES)
	cmake --build build-lint -j $(JOBS)
	@echo "clang-tidy on $(words $(filter %.cc,$(SOURCES))) files, $(JOBS) at a time"
	@printf '%s\n' $(filter %.cc,$(SOURCES)) | xargs -P $(JOBS) -n 1 sh -c \
	  'out=$$(clang-tidy -p build-lint --quiet "$$1" 2>&1); rc=$$?; \
	   printf "%s\n" "$$out" | grep -v -E "^([0-9]+ warnings? generated\.)?$$" || true; exit $$rc' sh

format:
	clang-format -i $(SOURCES)

clean:
	rm -rf build build-run build-install build-asan build-tsan build-bench build-fuzz build-lint run
