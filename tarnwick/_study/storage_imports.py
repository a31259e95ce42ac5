"""What optuna's RDBStorage imports as it opens its first file (its lazy
imports: SQLAlchemy's SQLite dialect and ORM, alembic's migrations), imported
with the modules that open study files instead. Those are imported under the
Ctrl-C hold of the call that first needs them (see
``tarnwick._common.ctrl_c_held``), so a Ctrl-C during a fit never lands
inside one of these imports and leaves it half done."""

import alembic.command  # noqa: F401
import alembic.config  # noqa: F401
import alembic.migration  # noqa: F401
import alembic.script  # noqa: F401
import sqlalchemy.dialects.sqlite  # noqa: F401
import sqlalchemy.exc  # noqa: F401
import sqlalchemy.orm  # noqa: F401
