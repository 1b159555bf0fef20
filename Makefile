# Every target sets itself up: find CPython 3.13, make .venv, install the pinned
# requirements, build the extension into the venv, then run.

PYTHON313 ?= $(shell ls -d $$(pyenv root 2>/dev/null || echo $$HOME/.pyenv)/versions/3.13*/bin/python3.13 2>/dev/null | sort -V | tail -n 1 | grep . || command -v python3.13)
VENV := .venv
PY := $(VENV)/bin/python
SOURCES := $(wildcard engine/* nn/* bindings/* cmake/* src/quillon/*) CMakeLists.txt pyproject.toml stubs/_quillon.pyi LICENSE README.md
# Where `make examples` puts its files; `make examples EXAMPLES_OUT=docs/images` refreshes the README's pictures.
EXAMPLES_OUT ?= examples/output
# The peers (PyTorch, JAX) run under CPython 3.11 in a venv of their own.
PYTHON311 ?= $(shell ls -d $$(pyenv root 2>/dev/null || echo $$HOME/.pyenv)/versions/3.11*/bin/python3.11 2>/dev/null | sort -V | tail -n 1 | grep . || command -v python3.11)
PEERS := .venv-peers
BENCH_BUILD := build/bench

.PHONY: all build dist test demo examples stubs graphviz bench check clean clean-check

all: test

$(VENV)/.requirements: requirements.txt
	@test -n "$(PYTHON313)" || { echo "CPython 3.13 not found; set PYTHON313=/path/to/python3.13" >&2; exit 1; }
	test -x $(PY) || $(PYTHON313) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet -r requirements.txt
	touch $@

# The development build has its own build directory (build/dev), apart from pip's own
# (build/wheel) and make check's (build/sanitize), so that each stays incremental. pip -v
# shows CMake's configuration and Ninja's [done/total] progress while compiling.
$(VENV)/.built: $(VENV)/.requirements $(SOURCES)
	@echo "Building quillon into $(VENV): the first compile takes 1-2 minutes on 2 cores, later ones only what changed."
	$(PY) -m pip install -v --no-build-isolation --no-deps -C build-dir=build/dev . \
		--no-color --disable-pip-version-check
	touch $@

build: $(VENV)/.built

# The core compiled alone, with no Python header on the include path; the allocator
# (third_party/mimalloc) is C, compiled as one unit beside it.
CORE_FLAGS := -std=c++20 -Wall -Wextra -Werror -ffp-contract=off -isystem third_party/mimalloc/include
CORE_SOURCES := tests/core_test.cpp engine/*.cpp nn/*.cpp
MIMALLOC_FLAGS := -fPIC -w -DMI_STATIC_LIB -DMI_DEBUG=0 -DMI_NO_GETENV -Ithird_party/mimalloc/include

build/mimalloc.o: $(wildcard third_party/mimalloc/src/*.c third_party/mimalloc/include/*.h)
	mkdir -p build
	$(CC) -O2 $(MIMALLOC_FLAGS) -c -o $@ third_party/mimalloc/src/static.c

build/core_test: tests/core_test.cpp $(wildcard engine/* nn/*) build/mimalloc.o
	$(CXX) $(CORE_FLAGS) -O2 -o $@ $(CORE_SOURCES) build/mimalloc.o -lpthread

# A source distribution, and from it a wheel that auditwheel retags manylinux (nothing
# needs bundling), both checked by twine. The wheel is compiled afresh from the unpacked sdist,
# which proves the sdist complete.
dist: build/dist.stamp

build/dist.stamp: $(VENV)/.requirements $(SOURCES)
	@echo "Building dist/: an sdist, then a wheel compiled from it (1-2 minutes on 2 cores)."
	rm -rf dist build/dist
	$(PY) -m build --no-isolation --outdir build/dist .
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(PY) -m auditwheel repair --wheel-dir dist build/dist/*.whl
	cp build/dist/*.tar.gz dist/
	$(PY) -m twine check --strict dist/*
	touch $@

test: build build/core_test dist
	build/core_test
	$(PY) -m pytest -q tests

# The main job: train an MLP on two half-moons and draw its decision boundary.
demo: build
	$(PY) examples/moons.py

# Rewrite the type stubs from the built module (review the diff before committing).
stubs: build
	$(PY) tools/stubgen.py

# The graph example draws with Graphviz; install it from Debian when it is missing.
graphviz:
	@command -v dot >/dev/null 2>&1 || { apt-get update && apt-get install -y graphviz; }

examples: build graphviz
	$(PY) examples/gradient.py
	$(PY) examples/neuron_graph.py --out $(EXAMPLES_OUT)
	$(PY) examples/regression.py --out $(EXAMPLES_OUT)
	$(PY) examples/moons.py --out $(EXAMPLES_OUT)

$(PEERS)/.requirements: benchmarks/requirements-peers.txt
	@test -n "$(PYTHON311)" || { echo "CPython 3.11 not found; set PYTHON311=/path/to/python3.11" >&2; exit 1; }
	test -x $(PEERS)/bin/python || $(PYTHON311) -m venv $(PEERS)
	$(PEERS)/bin/python -m pip install --quiet -r benchmarks/requirements-peers.txt
	touch $@

# The floor module (a) and the C++ benchmark, built with the venv's CMake and Ninja.
$(BENCH_BUILD)/.built: $(VENV)/.requirements $(wildcard benchmarks/native/*) $(wildcard engine/* nn/*)
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S benchmarks/native -B $(BENCH_BUILD) -G Ninja \
		-DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(CURDIR)/$(PY)" \
		-Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" > /dev/null
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build $(BENCH_BUILD)
	touch $@

bench: build $(PEERS)/.requirements $(BENCH_BUILD)/.built
	$(PY) benchmarks/run.py --peers-python $(PEERS)/bin/python \
		--native-bench $(BENCH_BUILD)/native_bench --floor-dir $(BENCH_BUILD) \
		--json $(BENCH_BUILD)/results.json

clean:
	rm -rf build dist $(VENV) $(PEERS)


# The checking build lives in its own venv and build directory, so the normal one is
# never replaced by it. The sanitizer runtime must be the first library the interpreter
# loads, and the C++ runtime must be there when it starts, or it cannot intercept
# exceptions thrown later. Leak reports are off because the interpreter itself keeps
# memory until exit (tests/test_memory.py checks for growth instead). Reports go
# straight to the terminal (pytest captures at the Python level only), so that a
# report that aborts the run is seen.
CHECK_VENV := .venv-check
CHECK_PY := $(CHECK_VENV)/bin/python
CXX_FOR_CHECK ?= g++
CHECK_ENV = LD_PRELOAD="$$($(CXX_FOR_CHECK) -print-file-name=libasan.so) $$($(CXX_FOR_CHECK) -print-file-name=libstdc++.so.6)" \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:check_initialization_order=1:strict_string_checks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	PYTHONMALLOC=malloc QUILLON_SANITIZED=1

$(CHECK_VENV)/.requirements: requirements.txt
	@test -n "$(PYTHON313)" || { echo "CPython 3.13 not found; set PYTHON313=/path/to/python3.13" >&2; exit 1; }
	@case "$$($(CXX_FOR_CHECK) -print-file-name=libasan.so)" in /*) ;; *) \
		(apt-get update && apt-get install -y g++ libasan8 libubsan1) >/dev/null ;; esac
	test -x $(CHECK_PY) || $(PYTHON313) -m venv $(CHECK_VENV)
	$(CHECK_PY) -m pip install --quiet --upgrade pip
	$(CHECK_PY) -m pip install --quiet -r requirements.txt
	touch $@

$(CHECK_VENV)/.built: $(CHECK_VENV)/.requirements $(SOURCES)
	@echo "Building the sanitized extension into $(CHECK_VENV): the first time compiles everything with the sanitizers, several minutes."
	CXX=$(CXX_FOR_CHECK) $(CHECK_PY) -m pip install -v --no-color --disable-pip-version-check \
		--no-build-isolation --no-deps \
		-C cmake.build-type=RelWithDebInfo -C cmake.define.QUILLON_SANITIZE=ON \
		-C build-dir=build/sanitize .
	touch $@

# The plain C++ core test runs under the same sanitizers, and with leak detection on:
# without an interpreter around, every byte must come back.
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer

build/mimalloc-check.o: $(wildcard third_party/mimalloc/src/*.c third_party/mimalloc/include/*.h)
	mkdir -p build
	$(CC) -O1 -g -fsanitize=address $(MIMALLOC_FLAGS) -DMI_TRACK_ASAN=1 -c -o $@ third_party/mimalloc/src/static.c

build/core_test-check: tests/core_test.cpp $(wildcard engine/* nn/*) build/mimalloc-check.o
	$(CXX_FOR_CHECK) $(CORE_FLAGS) -O1 -g $(SANITIZE) -D_GLIBCXX_ASSERTIONS -o $@ $(CORE_SOURCES) build/mimalloc-check.o -lpthread

check: $(CHECK_VENV)/.built build/core_test-check
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		build/core_test-check
	$(CHECK_ENV) $(CHECK_PY) -m pytest -q --capture=sys tests

clean: clean-check
clean-check:
	rm -rf $(CHECK_VENV)
