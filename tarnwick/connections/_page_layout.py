"""Reading a web page's table by positions, with an error that says where it failed."""


class PageLayoutError(IndexError):
    """A page (truncated, or in another layout) lacks an element at the position
    the reader takes; an IndexError, as a bare position lookup would raise."""


def element_at(elements, position: int, what: str, where: str):
    """``elements[position]``, or PageLayoutError naming the page and what was missing."""
    try:
        return elements[position]
    except IndexError:
        raise PageLayoutError(
            "%s has %d %s; the reader takes the one at position %d (a truncated page or another layout)"
            % (where[:1].upper() + where[1:], len(elements), what, position)
        ) from None
