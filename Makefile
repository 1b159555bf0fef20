# Every target sets itself up: find CPython 3.13, make .venv, install the pinned
# requirements it uses (requirements.txt for building and running; the test, docs,
# packaging and examples sets on top only for the targets that use them), build the
# extension into the venv, then run. No target installs system packages: one that needs
# them says which.

PYTHON313 ?= $(shell ls -d $$(pyenv root 2>/dev/null || echo $$HOME/.pyenv)/versions/3.13*/bin/python3.13 2>/dev/null | sort -V | tail -n 1 | grep . || command -v python3.13)
VENV := .venv
PY := $(VENV)/bin/python
SOURCES := $(wildcard engine/* nn/* bindings/* cmake/* src/quillon/*) CMakeLists.txt pyproject.toml stubs/_quillon.pyi LICENSE README.md docs/pytorch.md
# Where `make examples` puts its files; `make examples EXAMPLES_OUT=docs/images` refreshes the README's pictures.
EXAMPLES_OUT ?= examples/output
# The peers (PyTorch, JAX) run under CPython 3.11 in a venv of their own.
PYTHON311 ?= $(shell ls -d $$(pyenv root 2>/dev/null || echo $$HOME/.pyenv)/versions/3.11*/bin/python3.11 2>/dev/null | sort -V | tail -n 1 | grep . || command -v python3.11)
PEERS := .venv-peers
BENCH_BUILD := build/bench
# The checking build lives in its own venv and build directories, so the normal one is
# never replaced by it.
CHECK_VENV := .venv-check
CHECK_PY := $(CHECK_VENV)/bin/python
CXX_FOR_CHECK ?= g++
# The build with Clang and libc++ (make clang-test), as on macOS, in a venv of its own.
CLANG_VENV := .venv-clang
CLANG_PY := $(CLANG_VENV)/bin/python
# CMake, Ninja and auditwheel come from the venv's pinned packages.
IN_VENV = PATH="$(CURDIR)/$(VENV)/bin:$$PATH"

# With ccache installed (Debian: apt-get install ccache; .ci/run installs it), every build
# compiles through it, so that a translation unit is compiled once per set of flags: the
# wheel built from the unpacked sdist (make dist) finds the objects of build/dev, and a
# fresh clone those of any earlier one. Paths under the checkout are hashed relative to the
# build directory, which needs base_dir to be the checkout, whatever ccache.conf says.
# mimalloc's banner holds __DATE__ and __TIME__, which would make it a miss every time; it
# is never printed (the allocator reads no options).
CCACHE := $(shell command -v ccache 2>/dev/null)
ifneq ($(CCACHE),)
export CMAKE_CXX_COMPILER_LAUNCHER ?= $(CCACHE)
export CMAKE_C_COMPILER_LAUNCHER ?= $(CCACHE)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_SLOPPINESS := time_macros
endif

.PHONY: all build dist test core-test import-checks demo docs examples stubs graphviz torch bench check core-check sanitizer-runtimes clean \
	windows-test windows-toolchain clang-test clang-toolchain

all: test

# .venv and .venv-check are made alike: .requirements stamps requirements.txt (build and
# run), .requirements-NAME each further set requirements-NAME.txt, installed on top.
$(VENV)/.requirements $(CHECK_VENV)/.requirements $(CLANG_VENV)/.requirements: %/.requirements: requirements.txt
	@test -n "$(PYTHON313)" || { echo "CPython 3.13 not found; set PYTHON313=/path/to/python3.13" >&2; exit 1; }
	test -x $*/bin/python || $(PYTHON313) -m venv $*
	@echo "Installing pip and requirements.txt (CMake, Ninja, pybind11, NumPy, matplotlib) into $*."
	$*/bin/python -m pip install --quiet --upgrade pip
	$*/bin/python -m pip install --quiet -r requirements.txt
	touch $@

define REQUIREMENTS_SET
$(1)/.requirements-$(2): $(1)/.requirements $(wildcard requirements*.txt)
	@echo "Installing requirements-$(2).txt into $(1)."
	$(1)/bin/python -m pip install --quiet -r requirements-$(2).txt
	touch $$@
endef
$(foreach venv,$(VENV) $(CHECK_VENV) $(CLANG_VENV),$(foreach set,test docs dist examples torch,$(eval $(call REQUIREMENTS_SET,$(venv),$(set)))))

# Each build of the extension has its own build directory: build/dev here, build/sanitize
# for make check, apart from pip's own (build/wheel), so that each stays incremental.
# pip -v shows CMake's configuration and Ninja's [done/total] progress while compiling.
$(VENV)/.built: PIP_BUILD := -C build-dir=build/dev
$(CHECK_VENV)/.built: PIP_BUILD := -C build-dir=build/sanitize -C cmake.build-type=RelWithDebInfo -C cmake.define.QUILLON_SANITIZE=ON
$(CHECK_VENV)/.built: export CXX := $(CXX_FOR_CHECK)
$(CHECK_VENV)/.built: | sanitizer-runtimes
$(CLANG_VENV)/.built: PIP_BUILD := -C build-dir=build/clang
$(CLANG_VENV)/.built: export CC := clang
$(CLANG_VENV)/.built: export CXX := clang++
$(CLANG_VENV)/.built: export CXXFLAGS := -stdlib=libc++
$(CLANG_VENV)/.built: export LDFLAGS := -stdlib=libc++
$(CLANG_VENV)/.built: | clang-toolchain
$(VENV)/.built $(CHECK_VENV)/.built $(CLANG_VENV)/.built: %/.built: %/.requirements $(SOURCES)
	@echo "Building quillon into $*: the first compile takes minutes (see Install in README.md; four times as long with the sanitizers), later ones only what changed."
	$*/bin/python -m pip install -v --no-build-isolation --no-deps $(PIP_BUILD) . --no-color --disable-pip-version-check
	touch $@

build: $(VENV)/.built

# The core test (tests/core_test.cpp): the engine and network library compiled alone, with
# no Python at all, configured, built and run by CMake and CTest with the tools of venv $(1)
# in build directory $(2).
define CORE_TEST
PATH="$(CURDIR)/$(1)/bin:$$PATH" cmake -S . -B $(2) -G Ninja -DQUILLON_PYTHON=OFF -DQUILLON_CORE_TEST=ON $(3) > /dev/null
PATH="$(CURDIR)/$(1)/bin:$$PATH" cmake --build $(2)
PATH="$(CURDIR)/$(1)/bin:$$PATH" ctest --test-dir $(2) --output-on-failure
endef

core-test: $(VENV)/.requirements
	$(call CORE_TEST,$(VENV),build/core,-DCMAKE_BUILD_TYPE=Release)

# The test module of the extension's import-time checks (tests/import_checks.cpp), in
# build/import-checks, where tests/test_import_checks.py finds it.
import-checks: $(VENV)/.requirements
	$(IN_VENV) cmake -S . -B build/import-checks -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_IMPORT_CHECKS=ON \
		-DPython_EXECUTABLE="$(CURDIR)/$(PY)" -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" > /dev/null
	$(IN_VENV) cmake --build build/import-checks --target _import_checks

# A source distribution, and from it a wheel that auditwheel retags manylinux (nothing
# needs bundling), both checked by twine. The wheel is compiled from the unpacked sdist,
# which proves the sdist complete. It is unpacked into build/dist/sdist and built in its own
# build/dev with the venv linked in beside it, so that its compile lines read as those of
# build/dev here (sources, includes and pybind11's headers at the same relative paths) and
# ccache answers them; ccache checks that every file it recorded is still there, so a file
# missing from the sdist still fails the compile.
dist: build/dist.stamp

build/dist.stamp: $(VENV)/.requirements-dist $(SOURCES)
	@echo "Building dist/: an sdist, then a wheel compiled from the unpacked sdist."
	rm -rf dist build/dist
	$(PY) -m build --sdist --no-isolation --outdir build/dist .
	mkdir build/dist/sdist && tar -xzf build/dist/quillon-*.tar.gz -C build/dist/sdist
	cd build/dist/sdist/quillon-* && ln -s $(CURDIR)/$(VENV) $(VENV) && \
		$(VENV)/bin/python -m build --wheel --no-isolation -C build-dir=build/dev --outdir $(CURDIR)/build/dist .
	$(IN_VENV) $(PY) -m auditwheel repair --wheel-dir dist build/dist/*.whl
	cp build/dist/*.tar.gz dist/
	$(PY) -m twine check --strict dist/*
	touch $@

test: build core-test import-checks dist $(VENV)/.requirements-test
	$(PY) -m pytest -q tests

# PyTorch in .venv, for the tests of quillon.weights.to_torch and from_torch (skipped
# without it): a download of about 1.4 GB, 4.7 GB installed.
torch: $(VENV)/.requirements-torch

# The main job: train an MLP on two half-moons and draw its decision boundary.
demo: build
	$(PY) examples/moons.py

# Rewrite the type stubs from the built module and tools/stub_docs.py (review the diff
# before committing).
stubs: build $(VENV)/.requirements-test
	$(PY) tools/stubgen.py

# The documentation as a static site in build/docs (open build/docs/index.html). Strict:
# a warning, a broken link or an unresolved reference fails the build.
docs: build $(VENV)/.requirements-docs
	$(PY) -m sphinx -q -W --keep-going -n -b html docs build/docs
	@echo "site written to build/docs/index.html"

# The graph example draws with Graphviz's `dot`, a system package.
graphviz:
	@command -v dot >/dev/null 2>&1 || { echo "make examples draws with Graphviz's \`dot\` program, which is not on the PATH." \
		"Install it: sudo apt-get install graphviz (Debian/Ubuntu)." >&2; exit 1; }

examples: build $(VENV)/.requirements-examples graphviz
	$(PY) examples/gradient.py
	$(PY) examples/neuron_graph.py --out $(EXAMPLES_OUT)
	$(PY) examples/regression.py --out $(EXAMPLES_OUT)
	$(PY) examples/moons.py --out $(EXAMPLES_OUT)
	$(PY) examples/digits.py --out $(EXAMPLES_OUT)

$(PEERS)/.requirements: benchmarks/requirements-peers.txt
	@test -n "$(PYTHON311)" || { echo "CPython 3.11 not found; set PYTHON311=/path/to/python3.11" >&2; exit 1; }
	test -x $(PEERS)/bin/python || $(PYTHON311) -m venv $(PEERS)
	$(PEERS)/bin/python -m pip install --quiet -r benchmarks/requirements-peers.txt
	touch $@

# The floor module (a) and the C++ benchmark, on the same core library as the extension.
$(BENCH_BUILD)/.built: $(VENV)/.requirements $(wildcard benchmarks/native/* cmake/* engine/* nn/*)
	$(IN_VENV) cmake -S benchmarks/native -B $(BENCH_BUILD) -G Ninja \
		-DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(CURDIR)/$(PY)" \
		-Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" > /dev/null
	$(IN_VENV) cmake --build $(BENCH_BUILD)
	touch $@

# The examples' packages bring scikit-learn, whose 8x8 digits one workload trains on.
bench: build $(VENV)/.requirements-examples $(PEERS)/.requirements $(BENCH_BUILD)/.built
	$(PY) benchmarks/run.py --peers-python $(PEERS)/bin/python \
		--native-bench $(BENCH_BUILD)/native_bench --floor-dir $(BENCH_BUILD) \
		--json $(BENCH_BUILD)/results.json

# make check needs the compiler's sanitizer runtimes, system packages.
sanitizer-runtimes:
	@case "$$($(CXX_FOR_CHECK) -print-file-name=libasan.so)" in /*) ;; *) \
		echo "make check needs the AddressSanitizer and UndefinedBehaviorSanitizer runtimes of $(CXX_FOR_CHECK)," \
			"which are not installed. Install them: sudo apt-get install g++ libasan8 libubsan1 (Debian 12)." >&2; exit 1 ;; esac

# The core test under the sanitizers, with leak detection on (set where CMake registers it).
core-check: $(CHECK_VENV)/.requirements | sanitizer-runtimes
	$(call CORE_TEST,$(CHECK_VENV),build/core-check,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_SANITIZE=ON -DCMAKE_CXX_COMPILER=$(CXX_FOR_CHECK))

# The sanitizer runtime must be the first library the interpreter loads, and the C++
# runtime must be there when it starts, or it cannot intercept exceptions thrown later.
# Leak reports are off because the interpreter itself keeps memory until exit
# (tests/test_memory.py checks for growth instead). Reports go straight to the terminal
# (pytest captures at the Python level only), so that a report that aborts the run is seen.
CHECK_ENV = LD_PRELOAD="$$($(CXX_FOR_CHECK) -print-file-name=libasan.so) $$($(CXX_FOR_CHECK) -print-file-name=libstdc++.so.6)" \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:check_initialization_order=1:strict_string_checks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	PYTHONMALLOC=malloc QUILLON_SANITIZED=1

check: core-check $(CHECK_VENV)/.built $(CHECK_VENV)/.requirements-test
	$(CHECK_ENV) $(CHECK_PY) -m pytest -q --capture=sys tests

# The core test and the extension built with Clang and libc++ (as on macOS), then the whole
# suite against that extension.
clang-toolchain:
	@command -v clang++ >/dev/null 2>&1 && echo '#include <version>' | clang++ -stdlib=libc++ -E -x c++ - >/dev/null 2>&1 || { \
		echo "make clang-test needs Clang and libc++, system packages." \
			"Install them: sudo apt-get install clang libc++-dev libc++abi-dev (Debian 12)." >&2; exit 1; }

clang-test: $(CLANG_VENV)/.built $(CLANG_VENV)/.requirements-test | clang-toolchain
	$(call CORE_TEST,$(CLANG_VENV),build/core-clang,-DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
		-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++)
	$(CLANG_PY) -m pytest -q tests

# The core test cross-compiled for 64-bit Windows with MinGW-w64 and run under Wine, in a
# Wine prefix of its own (made on the first run, some seconds). Outside the checkout: a
# prefix maps drive Z: to /, and make dist's walk of the tree would follow it.
windows-toolchain:
	@command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 && command -v wine >/dev/null 2>&1 || { \
		echo "make windows-test needs MinGW-w64 and Wine, system packages." \
			"Install them: sudo apt-get install g++-mingw-w64-x86-64-posix wine64 wine (Debian 12)." >&2; exit 1; }

windows-test: export WINEPREFIX := $(HOME)/.cache/quillon/wine
windows-test: export WINEDEBUG := -all
windows-test: export WINEDLLOVERRIDES := mscoree,mshtml=
windows-test: $(VENV)/.requirements | windows-toolchain
	$(call CORE_TEST,$(VENV),build/windows,-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake)

clean:
	rm -rf build dist $(VENV) $(CHECK_VENV) $(CLANG_VENV) $(PEERS)
