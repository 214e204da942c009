# Thin wrapper over CMake; see README.md.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# make install: where the files go (/usr: where Debian's man and shells look);
# DESTDIR is honoured.
PREFIX ?= /usr
# ccache (when installed) shares objects between checkouts of the tree: paths
# are taken relative to the checkout, and the precompiled headers' rules apply.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build test bench demo fuzz clean format test-image install reference deb test-deb test-asan test-tsan test-asan-threads test-chaos

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@ln -sf $(BUILD)/compile_commands.json compile_commands.json

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The two lint checks run before the tests: includes point down the layers,
# every name is in house style (clang-tidy; cached in $(BUILD)/check-naming).
test: build
	@scripts/check-layers
	@scripts/check-naming --build $(BUILD)
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The agent under faults alone (label chaos; `test` runs them too).
test-chaos: build
	@ctest --test-dir $(BUILD) --output-on-failure -L chaos

# Every benchmark, and bench/REPORT.md with its plots (strace and gnuplot
# come with scripts/install-deps --bench).
bench: build
	@scripts/install-deps --bench
	@scripts/run-benchmarks $(BUILD)

# The demo builds only what it runs: the agent and the emulator.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target jobwarden jobwarden-apiserver
	@scripts/demo $(BUILD)

# The whole suite under AddressSanitizer + UBSan, and under ThreadSanitizer,
# each built in a folder of its own (build-sanitized/) at low priority.
test-asan: deps
	@scripts/test-sanitized asan

test-tsan: deps
	@scripts/test-sanitized tsan

# Only the tests of threads and processes under AddressSanitizer + UBSan: what
# CI runs beside `test` (the whole sanitized suite takes longer than CI allows).
test-asan-threads: deps
	@scripts/test-sanitized asan threads

# Debian packages in build-deb/ (not part of `test`: it builds the agent once more).
deb:
	@scripts/build-deb build-deb

# The packages installed into a fresh Debian 12 root (debootstrap; needs root).
test-deb: deb
	@scripts/test-deb build-deb

# The Containerfile's run stage, unpacked into a Debian 12 root, runs the agent
# (debootstrap and chroot; needs root).
test-image: build
	@scripts/test-image $(BUILD)

# The agent, its manual pages and its bash and zsh completion scripts, and the
# emulator.
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# The Markdown command reference in docs/reference, from the command tree.
reference: configure
	@cmake --build $(BUILD) -j $(JOBS) --target jobwarden
	@rm -f docs/reference/*.md
	@$(BUILD)/cmd/jobwarden/jobwarden generate doc markdown docs/reference

# libFuzzer targets, each run for FUZZ_SECONDS; needs scripts/install-deps --fuzz.
fuzz:
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz $(FUZZ_BUILD)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf $(BUILD)
