# Every target sets itself up: find CPython 3.13, make .venv, install the pinned
# requirements, build the extension into the venv, then run.

PYTHON313 ?= $(shell ls -d $$(pyenv root 2>/dev/null || echo $$HOME/.pyenv)/versions/3.13*/bin/python3.13 2>/dev/null | sort -V | tail -n 1 | grep . || command -v python3.13)
VENV := .venv
PY := $(VENV)/bin/python
SOURCES := $(wildcard engine/* nn/* bindings/*) CMakeLists.txt pyproject.toml stubs/_quillon.pyi LICENSE README.md
# Where `make examples` puts its files; `make examples EXAMPLES_OUT=docs/images` refreshes the README's pictures.
EXAMPLES_OUT ?= examples/output

.PHONY: all build test demo examples stubs graphviz clean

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

# The core compiled alone, with no Python header on the include path.
build/core_test: tests/core_test.cpp $(wildcard engine/* nn/*)
	mkdir -p build
	$(CXX) -std=c++20 -O2 -Wall -Wextra -Werror -ffp-contract=off -o $@ tests/core_test.cpp engine/*.cpp nn/*.cpp

test: build build/core_test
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

clean:
	rm -rf build $(VENV)
