# Thin wrapper over CMake. Build trees live under build/ and never in the sources.
JOBS  ?= 2
BUILD ?= build/release
ASAN  ?= build/asan
DEMO  ?= build/demo
FUZZ  ?= build/fuzz
FUZZ_SECONDS ?= 60
WIN   ?= build/windows
# The resampler for the Windows build, made from Debian's source package once.
WIN_SOXR ?= build/soxr-mingw
DIST  ?= dist
# Warnings fail make's builds (and so CI's); a plain cmake build only prints them.
WERROR ?= ON
QEL_FLAGS = -DQEL_WERROR=$(WERROR) -DQEL_REQUIRE_TESTS=ON

WIN_FLAGS = -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQEL_GTEST_SOURCE=/usr/src/googletest \
    -DQEL_LINUX_QELPACK=$(abspath $(BUILD))/qelpack/qelpack -DQEL_SOXR_PREFIX=$(abspath $(WIN_SOXR))/prefix \
    $(QEL_FLAGS)

.PHONY: all deps test check asan goldens fuzz fuzz-build demo bench format clean windows \
    windows-check

all: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(QEL_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@bash scripts/need.sh build

check: all
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

asan: deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON $(QEL_FLAGS)
	cmake --build $(ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --test-dir $(ASAN) -j $(JOBS) --output-on-failure

# Every test in a plain build, then against the Windows build under wine, each fuzz target for
# a few seconds, then every test again under AddressSanitizer + UndefinedBehaviorSanitizer.
test: check
	$(MAKE) windows-check
	$(MAKE) fuzz FUZZ_SECONDS=$(if $(CI),20,10)
	$(MAKE) asan

# Both programs for 64-bit Windows (MinGW-w64, statically linked) in dist/windows/, with the
# reader library's header and static library, the README and the man pages as text, zipped as
# dist/qeltools-windows.zip.
windows:
	@bash scripts/need.sh windows
	bash scripts/mingw-soxr.sh $(WIN_SOXR) $(WIN_SOXR)/prefix
	cmake -S . -B $(WIN) -DCMAKE_BUILD_TYPE=Release $(WIN_FLAGS)
	cmake --build $(WIN) -j $(JOBS) --target qelpack sndsquash qel_reader
	bash scripts/windows-dist.sh $(WIN) $(DIST) $(WIN_SOXR)

# The test suite against the Windows build, run under wine (its prefix in build/wine); the
# cases Windows cannot run are listed with their reasons in tests/cli/windows-skip.txt. The
# image comparison needs the Linux build too.
windows-check: all windows
	bash scripts/wine-start.sh
	cmake --build $(WIN) -j $(JOBS) && ctest --test-dir $(WIN) -j $(JOBS) --output-on-failure; \
	    rc=$$?; bash scripts/wine-start.sh stop; exit $$rc

# Rewrites the CLI cases' binary inputs from their generators, then every case's expected
# stdout, stderr, status and out/ from the programs as built; review with git diff.
goldens: all
	bash tests/cli/qelpack/make_images.sh
	bash tests/cli/sndsquash/make_wavs.sh
	QEL_UPDATE_GOLDENS=1 ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure \
	    -R '^cli\.(qelpack|sndsquash)\.'

fuzz-build:
	@bash scripts/need.sh fuzz
	cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_FUZZ=ON \
	    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ $(QEL_FLAGS)
	cmake --build $(FUZZ) -j $(JOBS)

# Each fuzz target for FUZZ_SECONDS; a crash input is saved under tests/fuzz/crashes/.
fuzz: fuzz-build
	bash tests/fuzz/run.sh $(FUZZ) $(FUZZ_SECONDS)

demo: all
	@bash scripts/demo.sh $(BUILD) $(DEMO)

# Timings against cat, tar and sox on generated inputs (about 410 MB under build/bench).
bench: all
	@bash scripts/need.sh bench
	bash bench/run.sh $(BUILD) build/bench

format:
	clang-format -i $$(git ls-files '*.c' '*.cpp' '*.h')

clean:
	rm -rf build dist
