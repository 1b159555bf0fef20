"""``python -m quillon``: the half-moons demo (see quillon.demo)."""

import sys

from .demo import main

sys.exit(main())
