"""``python -m quillon``: the half-moons demo (see quillon.demo); ``python -m quillon
guide`` shows the guide's sections (see quillon._guide)."""

import sys

if sys.argv[1:2] == ["guide"]:
    from ._guide import main

    sys.exit(main(sys.argv[2:]))

from .demo import main

sys.exit(main())
