"""Ctrl-C held back over work that must not stop halfway."""

from __future__ import annotations

import signal
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from types import FrameType


class _Hold:
    """The SIGINT handler while held: it only notes the signal."""

    def __init__(self) -> None:
        self.frame: FrameType | None = None
        self.caught = False

    def __call__(self, signum: int, frame: FrameType | None) -> None:
        self.caught = True
        self.frame = frame


@contextmanager
def held() -> Iterator[None]:
    """Run the block with SIGINT held: a Ctrl-C meanwhile is acted on when the block ends,
    by the handler it would have met (Python's own raises ``KeyboardInterrupt``).

    Python runs signal handlers in the main thread only, so elsewhere there is nothing to
    hold; nor when the handler is not a Python one (ignored, or the system's default, which
    ends the process anyway), nor inside another hold."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    handler = signal.getsignal(signal.SIGINT)
    if not callable(handler) or isinstance(handler, _Hold):
        yield
        return
    hold = _Hold()
    signal.signal(signal.SIGINT, hold)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, handler)
        if hold.caught:
            handler(signal.SIGINT, hold.frame)
