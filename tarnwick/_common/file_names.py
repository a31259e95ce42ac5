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


# Where the file system does not say how long a name may be.
_USUAL_NAME_MAX = 255


def check_file_name_length(path: str, side_suffix: str = "") -> None:
    """Refuse a file name (with the longest suffix of the files kept beside it)
    longer than its directory's file system allows, which SQLite would only
    report as "unable to open database file"."""
    directory, name = os.path.split(os.path.abspath(path))
    try:
        limit = os.pathconf(directory, "PC_NAME_MAX")
    except (OSError, ValueError):
        limit = _USUAL_NAME_MAX
    length = len(os.fsencode(name + side_suffix))
    if length > limit:
        raise Exception(
            "The file name %s is too long for the file system: with %r beside it %d bytes where %s "
            "allows %d, please use a shorter universe or study name" % (name, side_suffix, length, directory, limit)
        )
