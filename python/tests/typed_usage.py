"""Type-checked use of every part of the package (mypy --strict in make test)."""

import asyncio
import datetime
from typing import Dict, List, Optional, Tuple

import vantor


def use(path: str) -> None:
    with vantor.open(path, max_queue_size=10, segment_size=1 << 20) as b:
        i: int = b.publish("t", b"x")
        ids: List[int] = b.publish_batch("t", [b"a", bytearray(b"b")])
        m: Optional[vantor.Message] = b.get("t", timeout=datetime.timedelta(milliseconds=10))
        if m is not None:
            when: datetime.datetime = m.created
            view: memoryview = m.payload_view
            print(i, ids, m.id, m.topic, m.payload, when, view.nbytes, m.created_ns)
        for r in b.read("t", from_id=1, max=10):
            print(r.id)
        for s in b.scan("t"):
            print(s.id)
        c: vantor.Consumer = b.consumer("t", "c")
        batch: List[vantor.Message] = c.fetch(10, 0.01)
        if batch:
            c.commit(batch[-1].id)
        with b.subscribe_from("t", 1) as sub:
            n: Optional[vantor.Message] = sub.next(0.01)
            print(n)
        b.set_retention("t", max_messages=100, max_age=datetime.timedelta(days=1))
        stats: List[vantor.TopicStats] = b.stats()
        print([x.name for x in stats], b.topics(), vantor.valid_topic_name("a/b"))

        async def run() -> None:
            got: List[vantor.Message] = await c.fetch_async(10, 0.01)
            one: Optional[vantor.Message] = await b.get_async("t", 0.01)
            print(got, one)

        asyncio.run(run())
        b.delete_topic("t")
    try:
        b.publish("t", b"x")
    except vantor.ClosedError as e:
        print(e.errno, str(e))


def work(path: str) -> None:
    with vantor.open(path) as b:
        q: vantor.AckConsumer = b.consumer("jobs", "w", ack="explicit", ack_wait=datetime.timedelta(seconds=5))
        for d in q.fetch(10, 0.01):
            when: datetime.datetime = d.deadline
            print(d.id, d.delivery, d.payload, when)
            q.ack(d.id, d.delivery)
        q.nak(1, delay=0.5, reason="later")
        pending: List[vantor.PendingMessage] = q.pending()
        info: vantor.ConsumerInfo = q.info()
        print(pending, info.floor, info.lag_seconds)
        plain: vantor.Consumer = b.consumer("jobs", "offset")
        plain.seek(1)
        b.delete_consumer("jobs", "offset")


def patterns(path: str) -> None:
    with vantor.open(path) as b:
        for m in b.scan_pattern("orders.>", since=datetime.datetime.now(datetime.timezone.utc)):
            print(m.topic)
        with b.subscribe_pattern("orders.*", from_start=True) as sub:
            n: Optional[vantor.Message] = sub.next(0.01)
            names: List[str] = sub.topics()
            print(n, names)
        pc: vantor.PatternConsumer = b.pattern_consumer("orders.>", "billing", start_at_first_if_damaged=True)
        batch: List[vantor.Message] = pc.fetch(10, timeout=0.01)
        pc.commit(batch)
        positions: Dict[str, int] = pc.committed
        print(pc.name, pc.pattern, positions)
        b.delete_pattern_consumer("billing")


def options(path: str) -> None:
    with vantor.open(path) as b:
        i: int = b.publish("t", b"x", headers={"a": "b"}, idempotency_key="k", expected_last_id=0)
        got: Tuple[int, bool] = b.publish_ex("t", b"x", idempotency_key="k")
        print(i, got, [(n, v) for n, v in b.read("t")[0].headers])
