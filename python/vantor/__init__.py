"""vantor: an embedded, durable publish-subscribe broker in your Python process.

    import vantor

    with vantor.open("data") as broker:              # restores what "data" holds
        first = broker.publish("orders", b"order-1")  # synced to disk when it returns
        for m in broker.read("orders", from_id=first):
            print(m.id, m.payload)

Every message published is on disk (synced) before publish returns, and is
found again after a crash or restart. Topics are named by strings; payloads
are bytes in and bytes out; times are timezone-aware datetimes in UTC.

Blocking calls (a publish's sync, a waiting get or fetch, an iterator's next)
release the GIL, so other Python threads run meanwhile, and every wait ends
within about 50 ms of Ctrl-C. A publish always finishes its sync: an
interrupt that arrives during it is raised once it has returned (the message
is then stored).

Errors are exceptions: vantor.Error, and a subclass for each kind a caller
can tell apart (ClosedError, CorruptError, ...), each carrying the broker's
own text.
"""

from __future__ import annotations

import asyncio
import datetime as _dt
import os
from typing import Any, AsyncIterator, Callable, Iterable, Iterator, List, Mapping, Optional, Tuple, TypeVar, Union, overload

from . import _vantor
from ._vantor import (
    AckConsumer,
    ClosedError,
    Consumer,
    ConsumerInfo,
    Delivery,
    CorruptError,
    Error,
    InvalidHeadersError,
    LastIDMismatchError,
    Message,
    NoIDLeftError,
    NotFoundError,
    NotReplicatedError,
    OutOfOrderError,
    PatternAckConsumer,
    PatternConsumer,
    PatternScan,
    PatternSubscription,
    PendingMessage,
    Scan,
    StaleAckError,
    Subscription,
    TopicStats,
    UnusableError,
)

__all__ = [
    "AckConsumer",
    "Broker",
    "ClosedError",
    "Consumer",
    "ConsumerInfo",
    "Delivery",
    "CorruptError",
    "Error",
    "InvalidHeadersError",
    "LastIDMismatchError",
    "Message",
    "NoIDLeftError",
    "NotFoundError",
    "NotReplicatedError",
    "OutOfOrderError",
    "PatternAckConsumer",
    "PatternConsumer",
    "PatternScan",
    "PatternSubscription",
    "PendingMessage",
    "Scan",
    "StaleAckError",
    "Server",
    "Subscription",
    "TopicStats",
    "UnusableError",
    "open",
    "serve",
    "valid_topic_name",
]

Bytes = Union[bytes, bytearray, memoryview]
Seconds = Union[float, int, _dt.timedelta]
_HeaderPart = Union[str, bytes]
Headers = Union[Mapping[str, _HeaderPart], Mapping[bytes, _HeaderPart], Iterable[Tuple[_HeaderPart, _HeaderPart]]]


def _seconds(value: Optional[Seconds]) -> Optional[float]:
    if value is None:
        return None
    if isinstance(value, _dt.timedelta):
        return value.total_seconds()
    return float(value)


def valid_topic_name(name: str) -> Optional[str]:
    """None when `name` can name a topic; otherwise the reason it cannot."""
    return _vantor.valid_topic_name(name)


class Broker:
    """A broker on one log directory; made by vantor.open.

    Thread-safe: any method may be called from any thread. Use it as a
    context manager, or call close() when done; the broker is also closed
    when it is garbage-collected.
    """

    def __init__(self, core: _vantor.Broker) -> None:
        self._core = core

    def __enter__(self) -> "Broker":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._core.closed else repr(self._core.path)
        return f"<vantor.Broker {state}>"

    @property
    def closed(self) -> bool:
        """True once close() was called."""
        return self._core.closed

    def close(self) -> None:
        """Ends the broker's work: waits for calls in flight, closes every log.

        Afterwards every call raises ClosedError; calling it again does nothing.
        """
        self._core.close()

    def publish(
        self,
        topic: str,
        payload: Bytes,
        *,
        headers: Optional[Headers] = None,
        idempotency_key: Optional[str] = None,
        expected_last_id: Optional[int] = None,
    ) -> int:
        """Stores `payload` as a new message on `topic`, synced; returns its ID.

        The topic is created by its first publish. IDs run from 1 per topic.
        `headers`: a mapping or (name, value) pairs, str or bytes, stored
        with the message. `idempotency_key`: a publish repeating a key used
        on the topic within its duplicate window (2 minutes) stores nothing
        and returns the first message's ID (publish_ex tells which).
        `expected_last_id`: store only if the topic's last ID is this (0: no
        message yet), else raise LastIDMismatchError.
        """
        return self.publish_ex(
            topic, payload, headers=headers, idempotency_key=idempotency_key, expected_last_id=expected_last_id
        )[0]

    def publish_ex(
        self,
        topic: str,
        payload: Bytes,
        *,
        headers: Optional[Headers] = None,
        idempotency_key: Optional[str] = None,
        expected_last_id: Optional[int] = None,
    ) -> Tuple[int, bool]:
        """publish(), returning (the ID, True when it repeated an earlier publish's key)."""
        return self._core.publish(topic, payload, headers, idempotency_key or "", expected_last_id)

    def publish_batch(self, topic: str, payloads: Iterable[Bytes]) -> List[int]:
        """Stores the payloads as consecutive messages with one write and one sync.

        Returns their IDs. On an error nothing of the rest is stored and the
        exception says why; a prefix of the batch may have been stored.
        """
        return self._core.publish_batch(topic, list(payloads))

    def get(self, topic: str, timeout: Optional[Seconds] = None) -> Optional[Message]:
        """The oldest queued message of `topic`, taken off its queue.

        Waits up to `timeout` seconds for one (None: does not wait); None when
        none is queued.
        """
        return self._core.get(topic, _seconds(timeout))

    def read(
        self, topic: str, from_id: int = 0, max: int = 1000, *, since: Optional[_dt.datetime] = None
    ) -> List[Message]:
        """Up to `max` stored messages of `topic` from ID `from_id` on, from its log.

        With `since` (instead of from_id), from the first message stored at
        or after that time; see find_time.
        """
        if since is not None:
            return self._core.read_since(topic, since, max)
        return self._core.read(topic, from_id, max)

    def scan(self, topic: str, from_id: int = 0, *, since: Optional[_dt.datetime] = None) -> Iterator[Message]:
        """An iterator over the stored messages of `topic` from `from_id` on.

        Reads a bounded batch at a time, so a whole topic can be walked
        without holding it in memory; ends at the last stored message. With
        `since` (instead of from_id), from the first message stored at or
        after that time.
        """
        if since is not None:
            return self._core.scan_since(topic, since)
        return self._core.scan(topic, from_id)

    def subscribe_from(
        self, topic: str, from_id: int = 0, *, since: Optional[_dt.datetime] = None
    ) -> Subscription:
        """A lossless subscription to `topic` from `from_id` (0: from now on).

        Iterate it (`for m in sub`) to wait for each message, or call
        sub.next(timeout); `async for` works too. Close it when done. With
        `since` (instead of from_id), from the first message stored at or
        after that time.
        """
        if since is not None:
            return self._core.subscribe_since(topic, since)
        return self._core.subscribe_from(topic, from_id)

    def find_time(self, topic: str, since: _dt.datetime) -> int:
        """The ID of the first message of `topic` stored at or after `since`.

        Stored times come from the publishers' clocks and need not rise with
        the ID: this is where the running maximum of stored times reaches
        `since`. The ID after the last when no message is that late. A naive
        datetime is local time, as datetime.timestamp() takes it.
        """
        return self._core.find_time(topic, since)

    def scan_pattern(self, pattern: str, since: Optional[_dt.datetime] = None) -> Iterator[Message]:
        """Every stored message of the topics matching `pattern`, merged by stored time.

        In a pattern "*" matches one dot-separated token and ">" (last) one
        or more: "orders.>", "orders.*.created". Each topic's own order is
        kept. With `since`, each topic starts at its first message stored
        at or after it.
        """
        ns = 0 if since is None else int(since.timestamp() * 1_000_000) * 1000
        return self._core.scan_pattern(pattern, ns)

    def subscribe_pattern(self, pattern: str, *, from_start: bool = False) -> PatternSubscription:
        """A lossless subscription to every topic matching `pattern`.

        Topics created later that match join from their first message; with
        from_start the matching topics' stored messages come first.
        """
        return self._core.subscribe_pattern(pattern, from_start)

    @overload
    def pattern_consumer(
        self, pattern: str, name: str, *, ack: None = None, start_at_first_if_damaged: bool = False
    ) -> PatternConsumer: ...

    @overload
    def pattern_consumer(
        self,
        pattern: str,
        name: str,
        *,
        ack: str,
        ack_wait: Seconds = 30.0,
        max_deliver: int = 0,
        max_ack_pending: int = 1000,
        dead_letter: str = "",
        start_at_first_if_damaged: bool = False,
    ) -> PatternAckConsumer: ...

    def pattern_consumer(
        self,
        pattern: str,
        name: str,
        *,
        ack: Optional[str] = None,
        ack_wait: Seconds = 30.0,
        max_deliver: int = 0,
        max_ack_pending: int = 1000,
        dead_letter: str = "",
        start_at_first_if_damaged: bool = False,
    ) -> Union[PatternConsumer, PatternAckConsumer]:
        """The durable consumer `name` over every topic matching `pattern`.

        Without `ack`: fetch() hands out messages of any matching topic
        (each names its topic), commit(messages) records a position per
        topic, and after a restart each topic resumes right after its
        committed position. A topic without one is read from its first kept
        message, one created later from its first. With ack="explicit": a
        work queue over those topics, each delivery (d.topic names its
        topic) answered on its own with ack(topic, id, delivery), nak,
        in_progress or term, with the options of consumer(ack="explicit")
        and a `dead_letter` topic the pattern does not match.
        """
        if ack is None:
            return self._core.pattern_consumer(pattern, name, start_at_first_if_damaged)
        if ack != "explicit":
            raise ValueError(f"ack must be None or 'explicit', not {ack!r}")
        wait = _seconds(ack_wait)
        return self._core.pattern_ack_consumer(
            pattern,
            name,
            30.0 if wait is None else wait,
            max_deliver,
            max_ack_pending,
            dead_letter,
            start_at_first_if_damaged,
        )

    def delete_pattern_consumer(self, name: str) -> None:
        """Removes the pattern consumer `name` and its state file."""
        self._core.delete_pattern_consumer(name)

    @overload
    def consumer(
        self, topic: str, name: str, *, ack: None = None, start_at_first_if_damaged: bool = False
    ) -> Consumer: ...

    @overload
    def consumer(
        self,
        topic: str,
        name: str,
        *,
        ack: str,
        ack_wait: Seconds = 30.0,
        max_deliver: int = 0,
        max_ack_pending: int = 1000,
        dead_letter: str = "",
        start_at_first_if_damaged: bool = False,
    ) -> AckConsumer: ...

    def consumer(
        self,
        topic: str,
        name: str,
        *,
        ack: Optional[str] = None,
        ack_wait: Seconds = 30.0,
        max_deliver: int = 0,
        max_ack_pending: int = 1000,
        dead_letter: str = "",
        start_at_first_if_damaged: bool = False,
    ) -> Union[Consumer, AckConsumer]:
        """The durable consumer `name` of `topic`, resuming where it was.

        Without `ack`: the offset consumer (fetch, then commit(id) of the
        last one done). With ack="explicit": a work queue, each message
        acknowledged on its own (ack, nak, in_progress, term) from any
        thread, redelivered once `ack_wait` seconds pass unanswered, at most
        `max_deliver` times (0: unlimited), with at most `max_ack_pending`
        handed out and unanswered at once. A message given up on (after
        max_deliver deliveries, or term(..., dead_letter=True)) moves to the
        topic `dead_letter` when one is named. The options are taken when
        the consumer is first opened.
        """
        if ack is None:
            return self._core.consumer(topic, name, start_at_first_if_damaged)
        if ack != "explicit":
            raise ValueError(f"ack must be None or 'explicit', not {ack!r}")
        wait = _seconds(ack_wait)
        return self._core.ack_consumer(
            topic,
            name,
            30.0 if wait is None else wait,
            max_deliver,
            max_ack_pending,
            start_at_first_if_damaged,
            dead_letter,
        )

    def delete_consumer(self, topic: str, name: str) -> None:
        """Removes the consumer `name` of `topic` (either kind) and its file."""
        self._core.delete_consumer(topic, name)

    def set_retention(
        self,
        topic: str,
        *,
        max_messages: int = 0,
        max_bytes: int = 0,
        max_age: Seconds = 0,
        mode: str = "limits",
        hard_max_bytes: int = 0,
    ) -> None:
        """Sets how much of `topic`'s log is kept, and applies it at once.

        Each limit is off at 0; with all off everything is kept. Whole
        segment files go, oldest first, never the newest. `mode`:
        "limits" (the limits alone), "spare_unread" (a segment the limits
        let go waits until every consumer is past it) or "work_queue" (a
        segment goes once every consumer is past it, whatever the limits;
        nothing goes without a consumer). `hard_max_bytes` (0: none) wins
        over both, with a warning naming the consumer that held the disk.
        """
        self._core.set_retention(
            topic, max_messages, max_bytes, _seconds(max_age) or 0.0, mode, hard_max_bytes
        )

    def delete_topic(self, topic: str) -> None:
        """Removes `topic` and its log directory; its readers end."""
        self._core.delete_topic(topic)

    def topics(self) -> List[str]:
        """The names of every topic, sorted."""
        return self._core.topics()

    def stats(self) -> List[TopicStats]:
        """Every topic's figures (sequence, queue length, first and last ID), by name."""
        return self._core.stats()

    @property
    def path(self) -> str:
        """The log directory."""
        return self._core.path

    async def get_async(self, topic: str, timeout: Optional[Seconds] = None) -> Optional[Message]:
        """get() for asyncio: waits in a worker thread, never blocking the event loop."""
        return await _in_thread(self.get, topic, timeout)

    async def publish_async(self, topic: str, payload: Bytes, **options: Any) -> int:
        """publish() for asyncio (the same options): the sync runs in a worker thread."""
        return await _in_thread(lambda: self.publish(topic, payload, **options))


def open(
    path: Union[str, "os.PathLike[str]"],
    *,
    create: bool = True,
    buffer_length: int = 256,
    max_queue_size: int = 1024,
    max_queue_bytes: int = 0,
    max_open_logs: int = 256,
    skip_damaged_topics: bool = False,
    put_order_wait: Seconds = 5.0,
    segment_size: int = 0,
    metrics: bool = False,
) -> Broker:
    """Opens a broker on the log directory `path`, restoring every topic in it.

    Like sqlite3.connect, the directory is made when it does not exist
    (create=False refuses instead). One broker per directory at a time, in
    this process or any other. The options are the C++ library's:

    - buffer_length: capacity of each subscriber channel (default 256);
    - max_queue_size: messages kept in each topic's queue for get(), and
      replayed into it on restore (default 1024);
    - max_queue_bytes: payload bytes a queue may hold besides (0: no bound);
    - max_open_logs: topic log files kept open at once (default 256);
    - skip_damaged_topics: leave out a topic whose log cannot be restored
      instead of failing (default False);
    - put_order_wait: seconds a put ahead of its topic's log waits for the
      ones before it (default 5);
    - segment_size: bytes at which a segment file is closed and the next
      begun (0: the log's own, 20 MiB);
    - metrics: register the broker's metrics (default False).
    """
    p = os.fspath(path)
    if create:
        os.makedirs(p, exist_ok=True)
    wait = _seconds(put_order_wait)
    core = _vantor.open_broker(
        p,
        buffer_length,
        max_queue_size,
        max_queue_bytes,
        max_open_logs,
        skip_damaged_topics,
        5.0 if wait is None else wait,
        segment_size,
        metrics,
    )
    return Broker(core)


class Server:
    """The HTTP service of a broker, from vantor.serve; stop() ends it."""

    def __init__(self, core: Any) -> None:
        self._core = core

    @property
    def port(self) -> int:
        """The port listened on (the one chosen for port 0)."""
        return int(self._core.port)

    @property
    def host(self) -> str:
        return str(self._core.host)

    def stop(self) -> None:
        """Ends every event stream and stops serving."""
        self._core.stop()

    def __enter__(self) -> "Server":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


def serve(broker: Broker, listen: str = "127.0.0.1:8080", *, token_file: Optional[str] = None) -> Server:
    """Serves `broker` over HTTP on `listen` (host:port; port 0 takes a free one).

    With token_file, every route but /healthz needs "Authorization: Bearer
    <token>". The server runs on its own threads until stop().
    """
    if not _vantor.has_http:
        raise Error("this build of vantor has no HTTP service")
    serve_core: Any = getattr(_vantor, "serve")
    return Server(serve_core(broker._core, listen, token_file or ""))


_T = TypeVar("_T")


async def _in_thread(fn: Callable[..., _T], *args: Any) -> _T:
    loop = asyncio.get_running_loop()
    return await loop.run_in_executor(None, fn, *args)


# asyncio forms of the readers' waiting calls. Each runs the blocking call in
# the loop's default executor, in waits of at most _ASYNC_SLICE seconds, so
# that a cancelled task stops waiting soon and the loop is never blocked.
_ASYNC_SLICE = 0.1


async def _fetch_async(self: Consumer, max: int = 100, timeout: Optional[Seconds] = None) -> List[Message]:
    """fetch() for asyncio."""
    loop = asyncio.get_running_loop()
    left = _seconds(timeout) or 0.0
    deadline = loop.time() + left
    while True:
        wait = min(_ASYNC_SLICE, max_(0.0, deadline - loop.time()))
        got: List[Message] = await loop.run_in_executor(None, self.fetch, max, wait)
        if got or loop.time() >= deadline:
            return got


async def _next_async(self: Subscription, timeout: Optional[Seconds] = None) -> Optional[Message]:
    """next() for asyncio."""
    loop = asyncio.get_running_loop()
    left = _seconds(timeout) or 0.0
    deadline = loop.time() + left
    while True:
        wait = min(_ASYNC_SLICE, max_(0.0, deadline - loop.time()))
        got: Optional[Message] = await loop.run_in_executor(None, self.next, wait)
        if got is not None or loop.time() >= deadline:
            return got


async def _aiter_messages(self: Subscription) -> AsyncIterator[Message]:
    loop = asyncio.get_running_loop()
    while True:
        start = loop.time()
        got: Optional[Message] = await loop.run_in_executor(None, self.next, _ASYNC_SLICE)
        if got is not None:
            yield got
        elif loop.time() - start < _ASYNC_SLICE / 2:
            # next gave nothing at once: the subscription is closed.
            return


def _aiter(self: Subscription) -> AsyncIterator[Message]:
    return _aiter_messages(self)


max_ = max  # the builtin, as the methods above take a parameter named max

async def _ack_fetch_async(self: AckConsumer, max: int = 100, timeout: Optional[Seconds] = None) -> List[Delivery]:
    """fetch() for asyncio."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + (_seconds(timeout) or 0.0)
    while True:
        wait = min(_ASYNC_SLICE, max_(0.0, deadline - loop.time()))
        got: List[Delivery] = await loop.run_in_executor(None, self.fetch, max, wait)
        if got or loop.time() >= deadline:
            return got


setattr(Consumer, "fetch_async", _fetch_async)
setattr(AckConsumer, "fetch_async", _ack_fetch_async)
setattr(PatternConsumer, "fetch_async", _fetch_async)
setattr(PatternAckConsumer, "fetch_async", _ack_fetch_async)
setattr(Subscription, "next_async", _next_async)
setattr(Subscription, "__aiter__", _aiter)
setattr(PatternSubscription, "next_async", _next_async)
setattr(PatternSubscription, "__aiter__", _aiter)
