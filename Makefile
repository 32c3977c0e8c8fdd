# Front door. `make run` builds the optimised monitor and runs it on the host
# list beside the executable; `make test` builds the sanitizer build and runs
# every test.
.PHONY: all build run test test-release tsan bench fuzz tools clean

JOBS ?= $(shell nproc)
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
