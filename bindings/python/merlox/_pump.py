"""The event pump: one reader thread per card and pipe, owned by the package.

The library's waits block until the card sends a packet and can only be ended by an
abort, which, when no wait is pending, ends the card's next wait instead. A timeout
built on that abort would race it: the abort could land on the wait after the one
that timed out, and a packet that arrived meanwhile would be lost. So the package
never aborts on a timeout. One thread per card and pipe waits in the library and
hands every event on, exactly once:

- while at least one callback is registered, to every callback, in order, in the
  reader thread; such an event is not queued;
- while none is, into the card's one queue, which the waits, the iterators and the
  asyncio iterators share: each event is taken by exactly one of them, in order, and
  one queued before a consumer started is still there for it. The queue is bounded:
  when it is full the oldest event is dropped and counted (``dropped``).

The application's waits read the queue with a timeout and in short slices, so that
Ctrl+C reaches the main thread on every platform.
"""

from __future__ import annotations

import asyncio
import collections
import logging
import threading
import time
from typing import AsyncIterator, Callable, Deque, Generic, Iterator, Optional, TypeVar, Union

from ._status import Aborted, MerloxError, WaitTimeout

T = TypeVar("T")
Item = Union[T, MerloxError]

# How long a blocked wait sleeps at a time; Ctrl+C is seen at the end of a slice on
# Windows, where a lock wait cannot be interrupted.
_SLICE = 0.1
# How many unread events the queue keeps; beyond it the oldest go.
BACKLOG = 1024

_log = logging.getLogger("merlox")


class _Empty:
    """What a look into an empty queue finds."""


_EMPTY = _Empty()


class EventQueue(Generic[T]):
    """The queue the consumers share: a bounded deque whose oldest item goes when it is
    full, a condition for the threads that wait on it, and wake-ups for the asyncio
    consumers, who take their items on their own loop's thread."""

    def __init__(self, capacity: int) -> None:
        self._items: Deque[Item[T]] = collections.deque()
        self._capacity = capacity
        self._ready = threading.Condition()
        self._listeners: list[Callable[[], None]] = []
        self.dropped = 0

    def put(self, item: Item[T]) -> None:
        with self._ready:
            if len(self._items) >= self._capacity:
                self._items.popleft()
                self.dropped += 1
            self._items.append(item)
            self._ready.notify_all()
            listeners = list(self._listeners)
        for listener in listeners:
            listener()

    def wake(self) -> None:
        """Wakes every consumer with nothing new: the pump has ended."""
        with self._ready:
            self._ready.notify_all()
            listeners = list(self._listeners)
        for listener in listeners:
            listener()

    def take(self) -> Union[Item[T], _Empty]:
        """The oldest item, removed; _EMPTY when there is none."""
        with self._ready:
            return self._items.popleft() if self._items else _EMPTY

    def wait(self, seconds: float) -> None:
        """Sleeps until an item may have come, or seconds have passed."""
        with self._ready:
            if not self._items:
                self._ready.wait(seconds)

    def listen(self, listener: Callable[[], None]) -> Callable[[], None]:
        """Calls listener after every put; returns the function that stops it."""
        with self._ready:
            self._listeners.append(listener)

        def stop() -> None:
            with self._ready:
                self._listeners.remove(listener)

        return stop


class EventPump(Generic[T]):
    """Reads events with ``read`` in a thread of its own and hands each to the
    callbacks or to the queue (see the module). ``abort`` ends a pending read.

    A failure other than an abort ends the pump: the consumers receive it, after the
    events queued before it, and so does every later wait. An abort from elsewhere
    reaches the next consumer as Aborted; with ``end_on_abort`` it also ends the
    reader thread, which the next consumer starts again. ``claim`` is called before
    the reader thread starts (it may refuse by raising) and ``release`` after it has
    ended.
    """

    def __init__(self, name: str, read: Callable[[], T], abort: Callable[[], None], *,
                 end_on_abort: bool = False, claim: Callable[[], None] = lambda: None,
                 release: Callable[[], None] = lambda: None, capacity: int = BACKLOG) -> None:
        self._name = name
        self._read = read
        self._abort = abort
        self._end_on_abort = end_on_abort
        self._claim = claim
        self._release = release
        self._queue: EventQueue[T] = EventQueue(capacity)
        self._callbacks: list[Callable[[T], None]] = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._thread: Optional[threading.Thread] = None
        self._reading = False
        self._runs = 0  # which reader thread is the current one
        self._in_read = 0  # reader threads waiting in the library
        self._in_callbacks = False
        self._ended: Optional[MerloxError] = None

    @property
    def dropped(self) -> int:
        """How many events the full queue dropped, oldest first."""
        return self._queue.dropped

    def start(self) -> None:
        """Starts the reader thread, unless it runs or the pump has ended."""
        with self._lock:
            if self._reading or self._ended is not None or self._stopping.is_set():
                return
            self._claim()
            self._reading = True
            self._runs += 1
            self._thread = threading.Thread(target=self._run, args=(self._runs,), name=self._name,
                                            daemon=True)
            self._thread.start()

    def request_stop(self) -> None:
        """Keeps the reader thread from starting another read."""
        with self._lock:
            self._stopping.set()

    def stop(self, reason: MerloxError) -> None:
        """Ends the reader thread; consumers and later waits receive reason.

        Returns once the reader has left the library and will not enter it again. A
        callback in progress is not waited for: the reader ends after it, without
        another read, and a callback that hangs does not hang the card's close."""
        self.request_stop()
        thread = self._thread
        while thread is not None and thread.is_alive():
            with self._lock:
                in_read, in_callbacks = self._in_read > 0, self._in_callbacks
            if in_callbacks and not in_read:
                break
            if in_read:
                try:
                    self._abort()
                except MerloxError:
                    pass  # the card has gone or was closed: its wait ends by itself
            thread.join(_SLICE)
        self._finish(reason)

    def _read_unless_stopping(self) -> Union[T, _Empty]:
        """The next event from the library; _EMPTY once the pump is stopping, which
        stop() sees under the same lock, so that no read starts after it."""
        with self._lock:
            if self._stopping.is_set():
                return _EMPTY
            self._in_read += 1
        try:
            return self._read()
        finally:
            with self._lock:
                self._in_read -= 1

    def _run(self, run: int) -> None:
        try:
            while True:
                try:
                    event = self._read_unless_stopping()
                    if isinstance(event, _Empty):
                        return
                except Aborted as aborted:
                    if self._stopping.is_set():
                        return
                    # Another caller's abort: a consumer hears of it.
                    if not self._end_on_abort:
                        self._queue.put(aborted)
                        continue
                    # Let go first: the consumer that hears of the abort may at once
                    # hand the events to another reader.
                    self._stop_reading(run)
                    self._queue.put(aborted)
                    return
                except MerloxError as error:
                    if not self._stopping.is_set():
                        self._finish(error)
                    return
                self._deliver(event)
        finally:
            self._stop_reading(run)

    def _stop_reading(self, run: int) -> None:
        # Only for the current reader: one that ended on an abort may still be on its
        # way out when the next consumer has started another.
        with self._lock:
            if self._reading and run == self._runs:
                self._reading = False
                self._release()

    def _finish(self, error: MerloxError) -> None:
        with self._lock:
            if self._ended is not None:
                return
            self._ended = error
        self._queue.wake()

    def _deliver(self, event: T) -> None:
        with self._lock:
            callbacks = list(self._callbacks)
        if not callbacks:
            self._queue.put(event)
            return
        with self._lock:
            self._in_callbacks = True
        try:
            for callback in callbacks:
                try:
                    callback(event)
                except Exception:  # noqa: BLE001 - a callback must not end the pump
                    _log.exception("a %s callback raised", self._name)
        finally:
            with self._lock:
                self._in_callbacks = False

    def _next(self) -> Union[T, _Empty]:
        """The next queued event, _EMPTY when there is none; raises the queued abort,
        or the error that ended the pump once the events before it are taken."""
        item = self._queue.take()
        if isinstance(item, MerloxError):
            raise item
        if isinstance(item, _Empty) and self._ended is not None:
            raise self._ended
        return item

    def get(self, timeout: Optional[float] = None) -> T:
        """The next event; WaitTimeout after timeout seconds (None: no limit)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            item = self._next()
            if not isinstance(item, _Empty):
                return item
            # Only a wait with nothing queued needs the reader: the one that takes an
            # abort which ended the reader must not start another.
            self.start()
            left = _SLICE if deadline is None else deadline - time.monotonic()
            if left <= 0:
                raise WaitTimeout()
            self._queue.wait(min(left, _SLICE))

    def iterate(self, timeout: Optional[float] = None) -> Iterator[T]:
        """The events as they come, each within timeout seconds."""
        while True:
            yield self.get(timeout)

    def add_callback(self, callback: Callable[[T], None]) -> Callable[[], None]:
        """Hands every event from now on to callback(event) in the reader thread,
        instead of the queue; an exception it raises is logged and does not stop the
        pump. The pump holds a reference to callback until the returned function
        removes it."""
        with self._lock:
            self._callbacks.append(callback)
        try:
            self.start()
        except BaseException:
            self._remove(callback)
            raise
        return lambda: self._remove(callback)

    def _remove(self, callback: Callable[[T], None]) -> None:
        with self._lock:
            if callback in self._callbacks:
                self._callbacks.remove(callback)

    async def aiterate(self) -> AsyncIterator[T]:
        """The events for asyncio: ``async for event in pump.aiterate()``. Each is
        taken from the queue on the loop's thread, so a cancelled iteration loses
        none."""
        loop = asyncio.get_running_loop()
        woken = asyncio.Event()

        def wake() -> None:
            try:
                loop.call_soon_threadsafe(woken.set)
            except RuntimeError:
                pass  # the loop has closed

        stop_listening = self._queue.listen(wake)
        try:
            while True:
                woken.clear()
                item = self._next()
                if isinstance(item, _Empty):
                    self.start()
                    await woken.wait()
                    continue
                yield item
        finally:
            stop_listening()
