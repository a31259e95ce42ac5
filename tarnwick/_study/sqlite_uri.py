"""A study file's path in the form SQLite's URI filenames take: the modules
that open a study file with sqlite3 itself (to move it into write-ahead-log
mode, to ask whether it is in use, to read or erase it) name it by URI, for
its ``mode`` and ``immutable`` parameters."""

from __future__ import annotations

import urllib.parse


def uri_path(path: str) -> str:
    return urllib.parse.quote(path)
