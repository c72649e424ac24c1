# Two commands for a new machine (where make itself may be missing, the
# first is sh tools/make.sh, which installs it and runs make):
#   make         installs missing Debian build packages (when root), builds build/quon
#   make check   builds, builds the fuzz targets and replays their corpora
#                through them, fuzzes each briefly, runs the unit and end-to-end
#                tests, then runs them again under AddressSanitizer +
#                UndefinedBehaviorSanitizer (build-asan/)

# The package lists live in tools/packages-*.txt (one a line, '#' comments),
# shared with .ci/run.
pkglist = $(shell sed -e 's/\#.*//' $(1))
BUILD_PKGS := $(call pkglist,tools/packages-build.txt)
TEST_PKGS  := $(call pkglist,tools/packages-test.txt)
FUZZ_PKGS  := $(call pkglist,tools/packages-fuzz.txt)
JOBS ?= $(shell nproc)
PYTEST := /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider

.PHONY: all deps test-deps fuzz-deps configure build check test unit e2e asan clean bench bench-html bench-links \
  fuzz fuzz-check fresh-check

all: build

deps:
	@sh tools/ensure-packages.sh $(BUILD_PKGS)

# The npm packages of the tests are pinned, with all they pull in, by
# tests/e2e/browser/package-lock.json, to versions that run on Debian 12's
# own Node.js (18) as well as newer ones.
test-deps:
	@sh tools/ensure-packages.sh $(TEST_PKGS)
	@sh tools/ensure-npm.sh build/npm tests/e2e/browser

build/CMakeCache.txt: | deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: deps build/CMakeCache.txt
	cmake --build build -j $(JOBS)

build-asan/CMakeCache.txt: | deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUON_SANITIZE=ON >/dev/null

asan-build: deps build-asan/CMakeCache.txt
	cmake --build build-asan -j $(JOBS)

# Tests of one build directory: BDIR=build or BDIR=build-asan.
BDIR ?= build
unit:
	@if [ -x $(BDIR)/unit_tests ]; then $(BDIR)/unit_tests --gtest_brief=1; fi

# An independent archive reader for the WARC tests, from test-deps unless
# QUON_WARCIO names one.
QUON_WARCIO ?= $(wildcard $(CURDIR)/build/npm/node_modules/.bin/warcio)
e2e:
	QUON=$(CURDIR)/$(BDIR)/quon QUON_WARCIO=$(QUON_WARCIO) $(PYTEST) tests/e2e

fuzz-deps:
	@sh tools/ensure-packages.sh $(FUZZ_PKGS)

# The fuzz targets of tests/fuzz (clang, libFuzzer, ASan + UBSan) in build/fuzz/.
fuzz: deps fuzz-deps
	sh tests/fuzz/build.sh

# Every corpus file once through its target, then every target fuzzed for
# FUZZ_SECONDS, all side by side.  A failing input is kept in
# build/fuzz/artifacts/.
FUZZ_SECONDS ?= 10
fuzz-check: fuzz
	sh tests/fuzz/run.sh replay
	sh tests/fuzz/run.sh fuzz $(FUZZ_SECONDS)

# One pass over the normal build: the quick loop while developing.
test: build test-deps
	$(MAKE) --no-print-directory unit e2e BDIR=build

check: build asan-build test-deps fuzz-check
	$(MAKE) --no-print-directory unit e2e BDIR=build
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(MAKE) --no-print-directory unit e2e BDIR=build-asan

bench: build
	sh bench/download.sh

# The HTML tag scanner over a large real page and generated ones.
bench-html: build
	sh bench/html-scan.sh

# Link extraction from HTML and CSS: links per second on a large real page
# and on a generated page with 200,000 links.
bench-links: build
	sh bench/links.sh

# The README's two commands, run as a new user would in a minimal Debian 12
# root made here with debootstrap (as root; see tools/fresh-check.sh).
fresh-check:
	sh tools/fresh-check.sh

clean:
	rm -rf build build-asan
