"""Public attributes of slotted classes that read None once deleted.

The compiled releases exposed such attributes as plain object fields: any
value may be stored, and ``del`` resets the field to None instead of leaving
it unset. ``NullableField`` gives a ``__slots__`` class the same behaviour:
each field keeps its value in a hidden slot named ``SLOT_PREFIX + name``.
"""

SLOT_PREFIX = "_field_"


def slot_names(*names: str) -> tuple[str, ...]:
    """The hidden slot names that back the given public field names."""
    return tuple(SLOT_PREFIX + name for name in names)


class NullableField:
    __slots__ = ("name", "_slot")

    def __set_name__(self, owner, name):
        self.name = name
        self._slot = owner.__dict__[SLOT_PREFIX + name]

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        try:
            return self._slot.__get__(instance, owner)
        except AttributeError:  # never assigned (object made without __init__)
            return None

    def __set__(self, instance, value):
        self._slot.__set__(instance, value)

    def __delete__(self, instance):
        self._slot.__set__(instance, None)
