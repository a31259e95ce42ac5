"""Private methods that other objects call by their literal double-underscore name.

Optuna, joblib workers and sibling classes call methods such as
``getattr(factor, "__fit_single_instance")``. Inside a class body Python would
mangle ``__fit_single_instance`` to ``_Cls__fit_single_instance``, so the
decorator below moves every mangled method to its literal name. The class's own
code reaches them with ``getattr(self, "__name")``, which also lets a subclass
override them. A bound method obtained that way pickles by name.
"""


def expose_private_methods(cls):
    prefix = "_%s__" % cls.__name__.lstrip("_")
    for mangled in [k for k in vars(cls) if k.startswith(prefix) and not k.endswith("__")]:
        literal = "__" + mangled[len(prefix):]
        member = vars(cls)[mangled]
        function = getattr(member, "__func__", member)
        if hasattr(function, "__name__"):
            function.__name__ = literal
            function.__qualname__ = "%s.%s" % (cls.__qualname__, literal)
        setattr(cls, literal, member)
        delattr(cls, mangled)
    return cls
