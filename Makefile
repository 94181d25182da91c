# Wraps CMake. The Debian packages the project needs are installed by one target, deps, which
# every other target calls first: as root it installs what is missing, otherwise it prints the
# apt-get line to run.
BUILD ?= build
JOBS ?= $(shell nproc)
# Build: the compilers and libraries. Tests: the archivers and readers the tests make and judge
# archives with, the scanner, tmux for the screens, socat for the door, strace. Benchmarks: time.
# Checks: clang (fuzz), clang-format and clang-tidy.
PACKAGES := cmake make g++ pkg-config libgtest-dev libgmock-dev libclamav-dev \
            libarchive-dev libssl-dev zlib1g-dev libbz2-dev libmagic-dev libmagic1 \
            libarchive-tools p7zip-full arc ncompress lzip gcab lhasa xz-utils zstd zip unzip \
            lz4 lzop unar cabextract arj nomarch mtools sharutils genisoimage bzip2 \
            clamav clamav-testfiles clamav-daemon clamdscan tmux socat lrzsz python3 strace time \
            clang libclang-rt-dev clang-format clang-tidy unar busybox libdeflate-dev
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 6

.PHONY: deps build test sanitize werror format format-check tidy fuzz demo bench clean

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "Missing packages. Run as root:"; \
	    echo "  apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

sanitize: BUILD = build-sanitize
sanitize: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug -DUPSIEVE_SANITIZE=ON
	cmake --build $(BUILD) -j$(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# Every file built with warnings as errors by both compilers: g++, which builds what the tests
# run, and clang, which warns about a few things g++ does not (unused constants). Builds only.
werror: deps
	cmake -S . -B build-werror-gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPSIEVE_WERROR=ON
	cmake --build build-werror-gcc -j$(JOBS)
	CC=clang CXX=clang++ cmake -S . -B build-werror-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPSIEVE_WERROR=ON
	cmake --build build-werror-clang -j$(JOBS)

# clang-format (.clang-format) settles layout: format lays out every C++ file git knows,
# format-check names each file it would change and fails.
format: deps
	git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i
format-check: deps
	git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

# clang-tidy (.clang-tidy) over the C++ files TIDY_FILES matches (a regular expression over
# full paths; default every .cpp of the tree), with the normal build's compile commands.
TIDY_FILES ?= $(CURDIR)/(platform|upsieve|treeax|doscmd|tools|tests|bench)/.*\.cpp$$
tidy: build
	run-clang-tidy -p $(BUILD) -j$(JOBS) -quiet '$(TIDY_FILES)'

# Each libFuzzer target for FUZZ_SECONDS, FUZZ_PARALLEL at a time (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer). What a target finds lands in $(FUZZ_BUILD)/fuzz-findings.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPSIEVE_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j$(JOBS)
	bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

demo: build
	bash demo/run.sh $(BUILD)

bench: build
	bash bench/run.sh $(BUILD)

clean:
	rm -rf build build-sanitize build-werror-gcc build-werror-clang $(FUZZ_BUILD)
