# Front door. `make run` builds the optimised monitor and runs it on the host
# list beside the executable; `make test` builds the sanitizer build and runs
# every test (the layering check among them); `make check` runs the style checks.
.PHONY: all build run install package test test-release tsan check shared consumer bench fuzz tools clean

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60

all: build

build:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# Builds only the program, puts the default host list beside it when none is
# there (never over an existing one) and runs it there.
run:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target karvo
	@test -e build/release/src/karvo.ini || cp data/karvo.ini build/release/src/karvo.ini
	cd build/release/src && ./karvo $(ARGS)

# The optimised programs (karvo with its man page, service unit and log
# rotation, and karvo-report) and the base library under PREFIX (DESTDIR is
# honoured, for packaging).
install:
	cmake --preset release -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --build --preset release -j $(JOBS) --target karvo karvo-report nlos2bas
	cmake --install build/release --prefix $(PREFIX)

# Debian packages (karvo, libnlos2bas0, libnlos2bas-dev) in build/package/.
package:
	cmake --preset package >/dev/null
	cmake --build --preset package -j $(JOBS)
	cd build/package && cpack

# Tools some tests need; installed only when missing and when we are root,
# otherwise those tests skip and name the package.
tools:
	@scripts/ensure-tools

test: tools
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev

# The end-to-end suite (the sanitizer build's test driver) against the
# optimised karvo that `make run` starts.
test-release: tools
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target karvo
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS) --target e2e_tests
	ctest --preset release

tsan: tools
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

# Layering and style: clang-format over every C++ file, clang-tidy over the
# product code.
STYLE_CHECKS ?= --format --tidy
check:
	scripts/check-layering
	cmake --preset dev >/dev/null
	scripts/check-style $(STYLE_CHECKS) --build build/dev

# The platform and library suites against shared libraries.
shared: tools
	cmake --preset shared >/dev/null
	cmake --build --preset shared -j $(JOBS)
	ctest --preset shared

# Installs the library into a temporary prefix and builds consumers of it.
consumer:
	tests/consumer/run.sh build/consumer

bench:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	scripts/run-benchmarks build/release

fuzz:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target fuzzers
	scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
