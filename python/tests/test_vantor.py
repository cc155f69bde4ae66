"""The Python module vantor, through the package as users import it."""

import asyncio
import datetime
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import vantor

SOURCE_DIR = Path(os.environ.get("VANTOR_SOURCE_DIR", Path(__file__).resolve().parents[2]))


@pytest.fixture
def logs(tmp_path):
    return tmp_path / "logs"


@pytest.fixture
def broker(logs):
    with vantor.open(logs) as b:
        yield b


def child(code, logs, **kwargs):
    """A Python process running `code` with the package on its path."""
    env = dict(os.environ)
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code), str(logs)],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        **kwargs,
    )


class TestRoundTrip:
    def test_publish_read_scan_get_keep_ids_payloads_and_order(self, broker):
        first = broker.publish("orders", b"one")
        rest = broker.publish_batch("orders", [b"two", bytearray(b"three"), memoryview(b"four")])
        assert [first] + rest == [1, 2, 3, 4]

        read = broker.read("orders", from_id=2, max=2)
        assert [(m.id, m.topic, m.payload) for m in read] == [(2, "orders", b"two"), (3, "orders", b"three")]
        assert [m.payload for m in broker.scan("orders")] == [b"one", b"two", b"three", b"four"]
        assert [m.id for m in broker.scan("orders", from_id=4)] == [4]

        got = broker.get("orders")
        assert (got.id, got.payload) == (1, b"one")
        assert broker.get("orders").id == 2

    def test_payloads_are_bytes_and_views_share_the_message_bytes(self, broker):
        payload = bytes(range(256)) * 4
        broker.publish("bin", payload)
        (m,) = broker.read("bin")
        assert isinstance(m.payload, bytes) and m.payload == payload
        view = m.payload_view
        assert view.readonly and view.nbytes == len(payload) and bytes(view) == payload
        del m  # the view keeps the bytes alive on its own
        assert bytes(view) == payload

    def test_created_is_a_utc_aware_datetime_of_the_publish(self, broker):
        before = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=1)
        broker.publish("t", b"x")
        (m,) = broker.read("t")
        assert m.created.tzinfo is not None and m.created.utcoffset() == datetime.timedelta(0)
        assert before <= m.created <= datetime.datetime.now(datetime.timezone.utc)
        assert abs(m.created.timestamp() - m.created_ns / 1e9) < 1e-5

    def test_get_waits_for_a_publish_and_times_out_with_none(self, broker):
        assert broker.get("q") is None
        assert broker.get("q", timeout=0.05) is None
        threading.Timer(0.1, lambda: broker.publish("q", b"late")).start()
        got = broker.get("q", timeout=30)
        assert got is not None and got.payload == b"late"

    def test_consumer_resumes_after_its_commit_across_a_reopen(self, logs):
        with vantor.open(logs) as b:
            b.publish_batch("jobs", [b"1", b"2", b"3"])
            c = b.consumer("jobs", "worker")
            batch = c.fetch(max=2)
            assert [m.id for m in batch] == [1, 2]
            c.commit(batch[-1].id)
            assert c.committed == 2
        with vantor.open(logs) as b:
            c = b.consumer("jobs", "worker")
            assert c.committed == 2
            assert [m.payload for m in c.fetch(10, timeout=0.01)] == [b"3"]

    def test_subscription_gets_backlog_then_live_messages_and_ends_on_close(self, broker):
        broker.publish_batch("s", [b"a", b"b"])
        sub = broker.subscribe_from("s", 1)
        threading.Timer(0.1, lambda: broker.publish("s", b"c")).start()
        it = iter(sub)
        assert [next(it).payload for _ in range(3)] == [b"a", b"b", b"c"]
        assert sub.next(timeout=0.01) is None
        threading.Timer(0.1, sub.close).start()
        assert list(sub) == []

    def test_restore_after_close_continues_ids_and_requeues(self, logs):
        with vantor.open(logs, max_queue_size=2) as b:
            b.publish_batch("r", [b"1", b"2", b"3"])
        with vantor.open(logs, max_queue_size=2) as b:
            assert b.topics() == ["r"]
            assert [m.payload for m in (b.get("r"), b.get("r"))] == [b"2", b"3"]
            assert b.publish("r", b"4") == 4
            (s,) = b.stats()
            assert (s.name, s.sequence, s.first_id, s.last_id) == ("r", 4, 1, 4)
            assert s.bytes == sum(f.stat().st_size for f in (logs / "r").iterdir() if f.name.isdigit())

    def test_retention_and_delete_topic(self, logs):
        with vantor.open(logs, segment_size=4096) as b:
            b.publish_batch("big", [b"x" * 500] * 40)
            b.set_retention("big", max_messages=5)
            first = b.read("big", max=1)[0].id
            assert first > 1 and b.read("big", from_id=0, max=100)[-1].id == 40
            b.delete_topic("big")
            assert not (logs / "big").exists()
            assert b.publish("big", b"again") == 1

    def test_open_makes_the_directory_unless_told_not_to(self, tmp_path):
        with vantor.open(tmp_path / "new") as b:
            assert b.path == str(tmp_path / "new")
        with pytest.raises(vantor.Error, match="error reading logs"):
            vantor.open(tmp_path / "absent", create=False)


class TestWorkQueue:
    def test_ack_nak_term_and_redelivery_with_delivery_numbers(self, broker):
        broker.publish_batch("jobs", [b"a", b"b", b"c"])
        q = broker.consumer("jobs", "w", ack="explicit", ack_wait=0.3)
        first = q.fetch(10)
        assert [(d.id, d.delivery, d.payload) for d in first] == [(1, 1, b"a"), (2, 1, b"b"), (3, 1, b"c")]
        assert first[0].deadline > datetime.datetime.now(datetime.timezone.utc)
        q.ack(1, first[0].delivery)
        q.nak(2, first[1].delivery, reason="try later")
        q.term(3)
        again = q.fetch(10, timeout=5)
        assert [(d.id, d.delivery) for d in again] == [(2, 2)]
        # The first delivery's answer is stale now.
        with pytest.raises(vantor.StaleAckError):
            q.ack(2, 1)
        assert [(p.id, p.deliveries) for p in q.pending()] == [(2, 2)]
        # Unanswered, it goes again after ack_wait.
        third = q.fetch(10, timeout=10)
        assert [(d.id, d.delivery) for d in third] == [(2, 3)]
        q.ack(2, 3)
        info = q.info()
        assert (info.floor, info.pending, info.lag_messages) == (4, 0, 0)
        assert info.redeliveries >= 2

    def test_delivery_counts_and_acks_survive_a_reopen(self, logs):
        with vantor.open(logs) as b:
            b.publish_batch("jobs", [b"a", b"b"])
            q = b.consumer("jobs", "w", ack="explicit", ack_wait=0.2)
            d1, d2 = q.fetch(10)
            q.ack(d1.id, d1.delivery)
        with vantor.open(logs) as b:
            q = b.consumer("jobs", "w", ack="explicit", ack_wait=0.2)
            got = q.fetch(10, timeout=10)
            assert [(d.id, d.delivery) for d in got] == [(2, 2)]

    def test_offset_consumer_seek_and_delete_consumer(self, broker):
        broker.publish_batch("s", [b"1", b"2", b"3"])
        c = broker.consumer("s", "c")
        assert [m.id for m in c.fetch(10)] == [1, 2, 3]
        c.seek(2)
        assert [m.id for m in c.fetch(10)] == [2, 3]
        broker.delete_consumer("s", "c")
        with pytest.raises(vantor.Error, match="was deleted"):
            c.fetch(10)
        with pytest.raises(ValueError):
            broker.consumer("s", "x", ack="implicit")


    def test_dead_letters_retention_modes_and_ack_all(self, broker):
        broker.publish_batch("jobs", [b"a", b"b", b"c", b"d"])
        q = broker.consumer("jobs", "w", ack="explicit", ack_wait=30, dead_letter="jobs.dead")
        assert q.dead_letter == "jobs.dead"
        a, b, c, d = q.fetch(10)
        q.term(b.id, b.delivery, dead_letter=True)
        q.ack_all([a, c])
        # Acknowledged: repeating the ack succeeds, an older delivery's does not.
        q.ack(a.id, a.delivery)
        with pytest.raises(vantor.StaleAckError):
            q.ack(b.id, b.delivery)
        dead = broker.read("jobs.dead")
        assert [m.payload for m in dead] == [b"b"]
        assert dict(dead[0].headers)[b"vantor-origin-id"] == b"2"
        info = q.info()
        assert (info.floor, info.pending, info.dead_lettered) == (4, 1, 1)
        # Retention by mode: an unknown one is refused, the others are taken.
        with pytest.raises(ValueError, match="work_queue"):
            broker.set_retention("jobs", mode="fifo")
        broker.set_retention("jobs", mode="work_queue", hard_max_bytes=1 << 30)
        broker.set_retention("jobs", max_messages=1, mode="spare_unread")
        assert [m.id for m in broker.read("jobs")] == [1, 2, 3, 4]

    def test_replay_and_seek_by_time(self, broker):
        ids = broker.publish_batch("t", [b"1", b"2", b"3"])
        ids += [broker.publish("t", b"4"), broker.publish("t", b"5")]
        created = [m.created for m in broker.read("t")]
        # The place of a time is the first message stored at or after it.
        since = created[3]
        want = next(i for i, c in zip(ids, created) if c >= since)
        assert broker.find_time("t", since) == want
        assert [m.id for m in broker.read("t", since=since)][0] == want
        assert next(iter(broker.scan("t", since=since))).id == want
        late = created[-1] + datetime.timedelta(hours=1)
        assert broker.find_time("t", late) == ids[-1] + 1
        assert broker.read("t", since=late) == []
        early = created[0] - datetime.timedelta(hours=1)
        assert broker.find_time("t", early) == 1
        with broker.subscribe_from("t", since=since) as sub:
            assert sub.next(timeout=10).id == want
        c = broker.consumer("t", "c")
        c.seek(since)
        assert c.fetch(1)[0].id == want
        q = broker.consumer("t", "q", ack="explicit")
        q.seek(late)
        assert q.fetch(1) == []
        q.seek(since)
        assert q.fetch(1)[0].id == want
        with pytest.raises(TypeError):
            c.seek("yesterday")


class TestPublishOptions:
    def test_headers_round_trip_in_order(self, broker):
        broker.publish("h", b"x", headers=[("a", "1"), (b"b", b"\x00\xff"), ("a", "2")])
        broker.publish("h", b"y", headers={"k": "v"})
        first, second = broker.read("h")
        assert first.headers == [(b"a", b"1"), (b"b", b"\x00\xff"), (b"a", b"2")]
        assert second.headers == [(b"k", b"v")]
        with pytest.raises(vantor.InvalidHeadersError):
            broker.publish("h", b"z", headers={"": "empty name"})
        assert len(broker.read("h")) == 2

    def test_idempotency_key_and_expected_last_id(self, logs):
        with vantor.open(logs) as b:
            assert b.publish_ex("o", b"order-42", idempotency_key="order-42") == (1, False)
            assert b.publish_ex("o", b"order-42 again", idempotency_key="order-42") == (1, True)
            assert [m.payload for m in b.read("o")] == [b"order-42"]
            assert b.publish("o", b"next", expected_last_id=1) == 2
            with pytest.raises(vantor.LastIDMismatchError, match="not the expected 1"):
                b.publish("o", b"late", expected_last_id=1)
        with vantor.open(logs) as b:  # the window outlives a restart
            assert b.publish_ex("o", b"order-42", idempotency_key="order-42") == (1, True)


class TestPatterns:
    def test_scan_and_subscribe_over_a_pattern(self, broker):
        broker.publish("orders.eu", b"e1")
        broker.publish("orders.us", b"u1")
        broker.publish("other", b"x")
        assert [(m.topic, m.payload) for m in broker.scan_pattern("orders.*")] == [
            ("orders.eu", b"e1"),
            ("orders.us", b"u1"),
        ]
        with broker.subscribe_pattern("orders.>") as sub:
            broker.publish("orders.eu.late", b"new topic")
            got = sub.next(timeout=10)
            assert (got.topic, got.payload) == ("orders.eu.late", b"new topic")
            assert sub.topics() == ["orders.eu", "orders.eu.late", "orders.us"]
        with pytest.raises(vantor.Error, match="invalid topic name"):
            broker.publish("orders.*", b"x")
        with pytest.raises(vantor.Error, match="invalid pattern"):
            broker.scan_pattern("orders..x")


    def test_pattern_consumer_resumes_each_topic_after_a_reopen(self, logs):
        with vantor.open(logs) as b:
            b.publish("jobs.a", b"a1")
            b.publish("jobs.a", b"a2")
            b.publish("jobs.b", b"b1")
            c = b.pattern_consumer("jobs.*", "w")
            got = c.fetch(10, timeout=10)
            assert sorted((m.topic, m.payload) for m in got) == [("jobs.a", b"a1"), ("jobs.a", b"a2"), ("jobs.b", b"b1")]
            c.commit([m for m in got if m.payload != b"a2"])
            assert c.committed == {"jobs.a": 1, "jobs.b": 1}
            with pytest.raises(vantor.Error, match="follows"):
                b.pattern_consumer("jobs.>", "w")
        with vantor.open(logs) as b:
            c = b.pattern_consumer("jobs.*", "w")
            assert [(m.topic, m.payload) for m in c.fetch(10, timeout=10)] == [("jobs.a", b"a2")]
            b.delete_pattern_consumer("w")
            with pytest.raises(vantor.Error, match="was deleted"):
                c.fetch(1)


    def test_acknowledging_pattern_consumer_answers_by_topic_across_a_reopen(self, logs):
        with vantor.open(logs) as b:
            b.publish("jobs.a", b"a1")
            b.publish("jobs.b", b"b1")
            c = b.pattern_consumer("jobs.*", "q", ack="explicit", ack_wait=3600)
            got = {d.topic: d for d in c.fetch(10, timeout=10)}
            assert sorted(got) == ["jobs.a", "jobs.b"] and got["jobs.a"].payload == b"a1"
            c.ack("jobs.a", got["jobs.a"].id, got["jobs.a"].delivery)
            c.nak("jobs.b", got["jobs.b"].id, got["jobs.b"].delivery, reason="later")
            again = c.fetch(10, timeout=10)
            assert [(d.topic, d.id, d.delivery) for d in again] == [("jobs.b", 1, 2)]
            with pytest.raises(vantor.StaleAckError):
                c.ack("jobs.b", 1, 1)
            b.pattern_consumer("jobs.*", "offsets")
            with pytest.raises(vantor.Error, match="offset kind"):
                b.pattern_consumer("jobs.*", "offsets", ack="explicit")
        with vantor.open(logs) as b:
            c = b.pattern_consumer("jobs.*", "q", ack="explicit", ack_wait=3600)
            pending = c.pending()
            assert list(pending) == ["jobs.b"] and pending["jobs.b"][0].deliveries == 2
            b.delete_pattern_consumer("q")
            with pytest.raises(vantor.Error, match="was deleted"):
                c.fetch(1)


class TestErrors:
    @pytest.mark.parametrize(
        "name, reason",
        [("a/b", 'contains "/"'), ("", "empty"), ("..", "not a directory entry of its own"), ("x" * 256, "longer")],
    )
    def test_invalid_topic_names_raise_the_broker_text_and_register_nothing(self, broker, name, reason):
        assert reason in vantor.valid_topic_name(name)
        with pytest.raises(vantor.Error, match=re.escape(reason)) as info:
            broker.publish(name, b"x")
        assert type(info.value) is vantor.Error
        assert str(info.value).startswith("invalid topic name")
        assert broker.topics() == []

    def test_closed_broker_raises_closed_error_everywhere(self, logs):
        b = vantor.open(logs)
        c = b.consumer("t", "c")
        b.close()
        b.close()
        assert b.closed
        for call in (lambda: b.publish("t", b"x"), lambda: b.read("t"), lambda: b.get("t"), b.topics):
            with pytest.raises(vantor.ClosedError, match="broker is closed"):
                call()
        assert issubclass(vantor.ClosedError, vantor.Error) and issubclass(vantor.Error, Exception)
        assert c.fetch(10, timeout=5) == []  # ends at once, not after 5 s

    def test_second_broker_on_one_directory_is_refused(self, broker, logs):
        with pytest.raises(vantor.Error, match="is in use by another broker"):
            vantor.open(logs)

    def test_damaged_log_raises_corrupt_error(self, logs):
        with vantor.open(logs) as b:
            b.publish_batch("d", [b"payload-%d" % i for i in range(5)])
        (segment,) = [p for p in (logs / "d").iterdir() if p.name.isdigit()]
        data = bytearray(segment.read_bytes())
        data[0] = 0xFF  # the first entry's length prefix now runs past the file
        segment.write_bytes(bytes(data[: len(data) // 2]) + bytes(data[len(data) // 2 :]))
        with pytest.raises(vantor.CorruptError, match="log corrupt"):
            vantor.open(logs)
        with vantor.open(logs, skip_damaged_topics=True) as b:
            with pytest.raises(vantor.Error, match="left out as damaged"):
                b.publish("d", b"x")

    def test_commit_beyond_the_last_message_is_refused(self, broker):
        broker.publish("c", b"x")
        with pytest.raises(vantor.Error):
            broker.consumer("c", "w").commit(5)


class TestThreads:
    def test_eight_threads_publishing_to_one_topic_get_distinct_consecutive_ids(self, broker):
        ids, errors = [], []
        lock = threading.Lock()

        def work(n):
            try:
                for i in range(50):
                    got = broker.publish("many", b"%d-%d" % (n, i))
                    with lock:
                        ids.append(got)
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert sorted(ids) == list(range(1, 401))
        assert len({m.payload for m in broker.scan("many")}) == 400

    def test_a_waiting_fetch_releases_the_gil(self, broker):
        c = broker.consumer("idle", "w")
        broker.publish("idle", b"first")
        c.fetch(10)
        counter = 0
        stop = threading.Event()

        def spin():
            nonlocal counter
            while not stop.is_set():
                counter += 1

        t = threading.Thread(target=spin)
        t.start()
        try:
            before = counter
            assert c.fetch(10, timeout=0.5) == []
            progressed = counter - before
        finally:
            stop.set()
            t.join()
        # With the GIL held for the whole wait the other thread would count
        # (nearly) nothing meanwhile; released, it counts freely.
        assert progressed > 10000

    def test_close_from_another_thread_ends_a_waiting_get(self, logs):
        b = vantor.open(logs)
        threading.Timer(0.2, b.close).start()
        assert b.get("w", timeout=60) is None


class TestProcesses:
    def test_ctrl_c_ends_a_long_wait(self, logs):
        p = child(
            """
            import sys, vantor
            b = vantor.open(sys.argv[1])
            print("waiting", flush=True)
            try:
                b.get("never", timeout=600)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
            """,
            logs,
        )
        assert p.stdout.readline().strip() == "waiting"
        time.sleep(0.2)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        assert out.strip() == "interrupted", err

    def test_a_killed_publisher_loses_no_acknowledged_message(self, logs):
        p = child(
            """
            import sys, vantor
            b = vantor.open(sys.argv[1])
            i = 0
            while True:
                i += 1
                got = b.publish("k", b"m-%d" % i)
                assert got == i
                print(got, flush=True)
            """,
            logs,
        )
        acked = 0
        while acked < 200:
            line = p.stdout.readline()
            assert line, p.stderr.read()
            acked = int(line)
        p.kill()
        p.wait()
        with vantor.open(logs) as b:
            stored = [m.payload for m in b.scan("k")]
        assert len(stored) >= acked
        assert stored[:acked] == [b"m-%d" % i for i in range(1, acked + 1)]


class TestAsyncio:
    def test_async_fetch_get_and_iteration_do_not_block_the_loop(self, broker):
        c = broker.consumer("a", "w")
        sub = broker.subscribe_from("a", 1)

        async def main():
            ticks = 0

            async def ticker():
                nonlocal ticks
                while True:
                    ticks += 1
                    await asyncio.sleep(0.01)

            t = asyncio.create_task(ticker())
            asyncio.get_running_loop().call_later(0.3, broker.publish, "a", b"hello")
            fetched = await c.fetch_async(10, timeout=30)
            got = await broker.get_async("a", timeout=1)
            seen = []
            async for m in sub:
                seen.append(m.payload)
                if len(seen) == 2:
                    break
            t.cancel()
            return fetched, got, seen, ticks

        broker.publish_batch("a", [])
        threading.Timer(0.6, lambda: broker.publish("a", b"second")).start()
        fetched, got, seen, ticks = asyncio.run(main())
        sub.close()
        assert [m.payload for m in fetched] == [b"hello"]
        assert got.payload == b"hello"
        assert seen == [b"hello", b"second"]
        assert ticks >= 10  # the loop kept running while the calls waited


@pytest.mark.skipif(not vantor._vantor.has_http, reason="built without the HTTP service")
def test_serve_answers_over_http(broker):
    import http.client

    with vantor.serve(broker, "127.0.0.1:0") as server:
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        conn.request("GET", "/healthz")
        assert conn.getresponse().status == 200


def test_the_readme_example_runs_as_written(tmp_path):
    readme = (SOURCE_DIR / "README.md").read_text()
    section = readme.split("## From Python", 1)[1]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "orders #1" in done.stdout


def test_the_example_script_runs_twice_and_resumes(tmp_path):
    script = SOURCE_DIR / "examples" / "python" / "quickstart.py"
    runs = [
        subprocess.run([sys.executable, str(script), str(tmp_path)], capture_output=True, text=True, timeout=120)
        for _ in range(2)
    ]
    assert [r.returncode for r in runs] == [0, 0], runs[0].stderr + runs[1].stderr
    assert "stored [1, 2, 3]" in runs[0].stdout and "stored [4, 5, 6]" in runs[1].stdout
    assert "orders #1" not in runs[1].stdout and "orders #4" in runs[1].stdout
