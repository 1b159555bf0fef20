# Every target sets itself up: find CPython 3.13, make .venv, install the pinned
# requirements, build the extension into the venv, then run.

PYTHON313 ?= $(shell ls -d $$(pyenv root 2>/dev/null || echo $$HOME/.pyenv)/versions/3.13*/bin/python3.13 2>/dev/null | sort -V | tail -n 1 | grep . || command -v python3.13)
VENV := .venv
PY := $(VENV)/bin/python
SOURCES := $(wildcard engine/* nn/* bindings/*) CMakeLists.txt pyproject.toml

.PHONY: all build test demo clean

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

demo: build
	$(PY) examples/gradient.py

clean:
	rm -rf build $(VENV)
