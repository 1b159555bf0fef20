# Every target sets itself up: find CPython 3.13, make .venv, install the pinned
# requirements, build the extension into the venv, then run.

PYTHON313 ?= $(shell ls -d $$(pyenv root 2>/dev/null || echo $$HOME/.pyenv)/versions/3.13*/bin/python3.13 2>/dev/null | sort -V | tail -n 1 | grep . || command -v python3.13)
VENV := .venv
PY := $(VENV)/bin/python
# The peers (PyTorch, JAX) run under CPython 3.11 in a venv of their own.
PYTHON311 ?= $(shell ls -d $$(pyenv root 2>/dev/null || echo $$HOME/.pyenv)/versions/3.11*/bin/python3.11 2>/dev/null | sort -V | tail -n 1 | grep . || command -v python3.11)
PEERS := .venv-peers
BENCH_BUILD := build/bench
SOURCES := $(wildcard engine/* nn/* bindings/*) CMakeLists.txt pyproject.toml

.PHONY: all build test demo bench clean

all: test

$(VENV)/.requirements: requirements.txt
	@test -n "$(PYTHON313)" || { echo "CPython 3.13 not found; set PYTHON313=/path/to/python3.13" >&2; exit 1; }
	test -x $(PY) || $(PYTHON313) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet -r requirements.txt
	touch $@

$(VENV)/.built: $(VENV)/.requirements $(SOURCES)
	$(PY) -m pip install --quiet --no-build-isolation --no-deps .
	touch $@

build: $(VENV)/.built

test: build
	$(PY) -m pytest -q tests

demo: build
	$(PY) examples/gradient.py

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
	rm -rf build $(VENV) $(PEERS)
