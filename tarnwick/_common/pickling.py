"""Classes whose objects hold live state that must not be copied or pickled."""

_REFUSAL = "no default __reduce__ due to non-trivial __cinit__"


def _refuse_reduce(self):
    raise TypeError(_REFUSAL)


def _refuse_setstate(self, state):
    raise TypeError(_REFUSAL)


def refuses_pickling(cls):
    """Install ``__reduce__`` and ``__setstate__`` that refuse pickling and copying."""
    cls.__reduce__ = _refuse_reduce
    cls.__setstate__ = _refuse_setstate
    return cls
