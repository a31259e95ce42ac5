"""Names that become file names (and, for study files, parts of a database URL)."""

from __future__ import annotations

import os

_PATH_PIECES = ("/", os.sep, os.altsep or "/", "..", "\x00")
# A study file's name also goes into a database URL.
_URL_PIECES = ("?", "#", "%")


def check_name(name: str, argument: str, in_url: bool = False) -> None:
    """Refuse a name that would leave its directory (or change the study's URL)."""
    pieces = _PATH_PIECES + (_URL_PIECES if in_url else ())
    if any(piece in name for piece in pieces):
        refused = "path separators, '..', '?', '#', '%'" if in_url else "path separators, '..'"
        raise Exception(
            "%s cannot be used in a file name, please remove %s and NUL characters from %s"
            % (argument, refused, argument)
        )
