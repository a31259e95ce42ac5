"""Where Python's exit stands, for a call that a thread makes as the script's
main thread ends or after: Python runs the script's threads that are not
daemons, and its atexit handlers, once that thread has ended, and its exit
has begun from then on (process pools refuse to start, or to take new jobs).
A daemon thread goes on too, while the process lives.
"""

import sys
import threading


def exit_begun() -> bool:
    """Whether the script's main thread has ended. threading sets its flag
    (a private name) as that thread ends, before the exit hooks that shut
    process pools; the main thread counts as ended only after them."""
    return (getattr(threading, "_SHUTTING_DOWN", False) or not threading.main_thread().is_alive()
            or sys.is_finalizing())


def result_awaited(caller: threading.Thread, not_receivers=lambda thread: False) -> bool:
    """Whether a result of a call that ``caller`` makes can still reach
    someone. A daemon thread's call, once Python's exit has begun, is the
    process's last work only when no thread that is not a daemon runs
    besides (the main thread, ending, aside; and the threads that
    ``not_receivers`` names, such as a pool's own): the process then ends
    without waiting for it."""
    if not caller.daemon or not exit_begun():
        return True
    main = threading.main_thread()
    return any(
        thread is not main and not thread.daemon and thread.is_alive() and not not_receivers(thread)
        for thread in threading.enumerate())
