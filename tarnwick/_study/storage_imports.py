"""What optuna's RDBStorage imports as it opens its first file (its lazy
imports: SQLAlchemy's SQLite dialect and ORM, alembic's migrations), imported
with the modules that open study files instead. Those are imported under the
Ctrl-C hold of the call that first needs them (see
``tarnwick._common.ctrl_c_held``), so a Ctrl-C during a fit never lands
inside one of these imports and leaves it half done.

The ORM's one-time set-up is done here too, for the same reason: SQLAlchemy
configures optuna's mappers, and makes each attribute's loader strategies,
on the process's first query, and a Ctrl-C cut there left them half made
(every later query of the process failed with ``AttributeError: strategy``).
Compiling a query of every model makes them all."""

import alembic.command  # noqa: F401
import alembic.config  # noqa: F401
import alembic.migration  # noqa: F401
import alembic.script  # noqa: F401
import sqlalchemy.dialects.sqlite  # noqa: F401
import sqlalchemy.exc  # noqa: F401
import sqlalchemy.orm  # noqa: F401

from optuna.storages._rdb import models as _models  # noqa: E402


def _set_up_the_orm() -> None:
    sqlalchemy.orm.configure_mappers()
    dialect = sqlalchemy.dialects.sqlite.dialect()
    for mapper in _models.BaseModel.registry.mappers:
        model = mapper.class_
        options = [
            sqlalchemy.orm.selectinload(getattr(model, relationship.key)) for relationship in mapper.relationships
        ]
        sqlalchemy.select(model).options(*options).compile(dialect=dialect)


_set_up_the_orm()
