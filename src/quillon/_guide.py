"""The guide in a terminal: ``python -m quillon guide [SECTION]``.

The package ships the page "Coming from PyTorch" (``docs/pytorch.md`` of the sources, the
same text as the site's), so that what an error's note points to is there wherever the
package is installed. Without a section the command lists the sections; a section is
named by its anchor on the site (``numbers-in-subtraction-division-and-powers``) or by
the first words of it (``numbers``).
"""

from __future__ import annotations

import argparse
import re
import sys
from importlib import resources

__all__ = ["main", "section", "sections"]

PAGE = "pytorch.md"
TITLE = "Coming from PyTorch"

_HEADING = re.compile(r"^(##+) (.*)$", re.M)
_CODE_BLOCK = re.compile(r"^```.*?^```$", re.S | re.M)
_ROLE = re.compile(r"\{py:\w+\}`([^`<]*?)\s*(?:<[^>]*>)?`")
_LINK = re.compile(r"\[([^\]]+)\]\([^)\s]+\)")


def _slug(title: str) -> str:
    """The anchor the site gives a heading: lower case, punctuation dropped, spaces as ``-``."""
    words = re.sub(r"[^\w\- ]", "", title.lower())
    return words.strip().replace(" ", "-")


def _text() -> str:
    return (resources.files("quillon") / "docs" / PAGE).read_text(encoding="utf-8")


def sections() -> dict[str, tuple[str, str]]:
    """Every section of the page, ``##`` and deeper, by anchor: its title and its text
    (up to the next heading, cross-references and links shown as their text)."""
    text = _text()
    # A heading inside a code block (a Python comment) is none.
    masked = _CODE_BLOCK.sub(lambda m: re.sub(r"#", " ", m.group()), text)
    found = list(_HEADING.finditer(masked))
    result: dict[str, tuple[str, str]] = {}
    for i, heading in enumerate(found):
        end = found[i + 1].start() if i + 1 < len(found) else len(text)
        title = text[heading.start(2):heading.end(2)]
        body = text[heading.end():end].strip("\n")
        result[_slug(title)] = (title, _LINK.sub(r"\1", _ROLE.sub(r"`\1`", body)))
    return result


def section(name: str) -> list[str]:
    """The anchors of the sections that ``name`` names: the one of that anchor, else every
    one that begins with its words."""
    every = sections()
    wanted = _slug(name)
    if wanted in every:
        return [wanted]
    return [slug for slug in every if wanted and slug.startswith(wanted)]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m quillon guide",
        description=f'Show a section of the guide "{TITLE}", or list its sections.',
    )
    parser.add_argument("section", nargs="?", help="a section's anchor, or its first words (e.g. numbers)")
    args = parser.parse_args(argv)
    try:
        every = sections()
    except FileNotFoundError:  # a package not installed by pip: the page is docs/pytorch.md of the sources
        parser.exit(1, f"python -m quillon guide: this copy of quillon has no guide page; read docs/{PAGE} of "
                       f"its sources\n")
    if args.section is None:
        print(f"{TITLE}: python -m quillon guide SECTION shows one of")
        for slug, (title, _) in every.items():
            print(f"  {slug}\n      {title}")
        return 0
    matches = section(args.section)
    if len(matches) != 1:
        which = "names no section" if not matches else "names several sections"
        listed = "\n".join(f"  {slug}" for slug in (matches or every))
        parser.exit(2, f"python -m quillon guide: {args.section!r} {which} of \"{TITLE}\":\n{listed}\n")
    title, body = every[matches[0]]
    sys.stdout.write(f"{TITLE}: {title}\n\n{body}\n")
    return 0
