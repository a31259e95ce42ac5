"""One argument binder for every public method and constructor.

Each public entry point declares its signature once, as a tuple of `Param`;
`bind_arguments` checks the call against it and converts the values, raising
the package's uniform ``TypeError`` messages (the wording users of the
compiled releases already match on).
"""

from __future__ import annotations

import functools
import operator

_REQUIRED = object()
_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1


def _type_name(value) -> str:
    return type(value).__name__


def incorrect_type(name: str, expected: str, value) -> TypeError:
    return TypeError(
        "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
        % (name, expected, _type_name(value))
    )


def _of_argument(message: str, name: str, detail: str = "") -> str:
    # The conversion's own words first (callers match on them), then which
    # argument it refused.
    return "%s (argument '%.200s'%s)" % (message, name, detail)


def exact(expected_type: type, *, allow_none: bool = True):
    """Accept exactly ``expected_type`` (no subclass), or None when allowed."""

    def convert(name, value):
        if value is None and allow_none:
            return value
        if type(value) is not expected_type:
            raise incorrect_type(name, expected_type.__name__, value)
        return value

    return convert


def anything(name, value):
    return value


def as_float(name, value) -> float:
    """A 64-bit float through the value's own float conversion."""
    if isinstance(value, float):
        return float(value)
    cls = type(value)
    if hasattr(cls, "__float__") or hasattr(cls, "__index__"):
        return float(value)
    raise TypeError(_of_argument("must be real number, not %.200s" % _type_name(value), name))


def as_int64(name, value) -> int:
    """A signed 64-bit integer; floats truncate toward zero, bools stay bools."""
    if isinstance(value, bool):
        return value
    if isinstance(value, int):
        result = int(value)
    elif hasattr(type(value), "__index__"):
        result = operator.index(value)
    elif hasattr(type(value), "__int__"):
        result = int(value)
    else:
        raise TypeError(_of_argument("an integer is required", name, ", got %.200s" % _type_name(value)))
    if not _INT64_MIN <= result <= _INT64_MAX:
        raise OverflowError(_of_argument("Python int too large to convert to C long", name))
    return result


def as_flag(name, value) -> bool:
    return bool(value)


class Param:
    __slots__ = ("name", "convert", "default")

    def __init__(self, name: str, convert=anything, default=_REQUIRED):
        self.name = name
        self.convert = convert
        self.default = default

    @property
    def required(self) -> bool:
        return self.default is _REQUIRED


def _count_error(func_name, params, given):
    n_min = sum(1 for p in params if p.required)
    n_max = len(params)
    if given < n_min:
        how, expected = ("exactly" if n_min == n_max else "at least"), n_min
    else:
        how, expected = ("exactly" if n_min == n_max else "at most"), n_max
    return TypeError(
        "%.200s() takes %.8s %d positional argument%.1s (%d given)"
        % (func_name, how, expected, "" if expected == 1 else "s", given)
    )


def bind_arguments(func_name: str, params: tuple[Param, ...], args: tuple, kwargs: dict) -> list:
    """Values of ``params`` in declaration order, converted and checked.

    Errors come in the compiled releases' order: too many positional values,
    then the first missing required value (counting the values before it),
    then a repeated or unknown keyword.
    """
    if len(args) > len(params):
        raise _count_error(func_name, params, len(args))
    values = list(args)
    remaining = dict(kwargs)
    for position in range(len(args), len(params)):
        param = params[position]
        if param.name in remaining:
            values.append(remaining.pop(param.name))
        elif param.required:
            raise _count_error(func_name, params, position)
        else:
            values.append(param.default)
    if remaining:
        positional = {p.name for p in params[: len(args)]}
        for key in remaining:
            if not isinstance(key, str):
                raise TypeError("%.200s() keywords must be strings" % func_name)
            if key in positional:
                raise TypeError("%s() got multiple values for keyword argument '%s'" % (func_name, key))
            raise TypeError("%s() got an unexpected keyword argument '%s'" % (func_name, key))
    return [p.convert(p.name, v) for p, v in zip(params, values)]


def signature(*params: Param, name: str | None = None):
    """Decorate ``method(self, *values)`` so callers get the checked binding."""

    def decorate(method):
        func_name = name or method.__name__

        @functools.wraps(method)
        def wrapper(self, *args, **kwargs):
            return method(self, *bind_arguments(func_name, params, args, kwargs))

        wrapper.__signature_params__ = params
        return wrapper

    return decorate
