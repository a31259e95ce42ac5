"""Running a call that must end, under a cap of the test's own far above the
deadline the call meets, so that a hang fails the test instead of holding it
and a loaded machine still passes."""

import contextlib
import threading

HARD_CAP_SECONDS = 30.0


@contextlib.contextmanager
def running_within_hard_cap(call, *args, **kwargs):
    """``call(*args, **kwargs)`` in a thread of its own while the block runs;
    yields a dictionary that holds its "result", or the "error" it raised,
    once it ends. The block's end waits for it: still running after
    ``HARD_CAP_SECONDS`` more fails (a block that raises does not wait)."""
    outcome = {}

    def run():
        try:
            outcome["result"] = call(*args, **kwargs)
        except BaseException as error:  # noqa: BLE001  (handed to the test as raised)
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    yield outcome
    thread.join(HARD_CAP_SECONDS)
    assert not thread.is_alive(), "the call was still running after %g s" % HARD_CAP_SECONDS


def within_hard_cap(call, *args, **kwargs):
    """``call(*args, **kwargs)`` in a thread of its own: its result, or what it
    raised, once it ends; still running after ``HARD_CAP_SECONDS`` fails."""
    with running_within_hard_cap(call, *args, **kwargs) as outcome:
        pass
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]
