"""The Python module against its baselines, measured in one run.

    PYTHONPATH=build-bench/python python3 bench/python/python_bench.py

Each figure is a ratio of rates (higher is better for vantor) over rounds
that alternate the two sides, so that a noisy neighbour hits both alike;
the median and the range over rounds are printed.

- publish: Python `publish`, one thread, against the same broker's C++
  Publish driven from C++ (the sync dominates both);
- against redis-py XADD to a redis-server started here on 127.0.0.1 with
  appendonly yes, appendfsync always (skipped when redis-server or redis-py
  is missing);
- against the sqlite3 module inserting one row per transaction with
  journal_mode=WAL, synchronous=FULL (a sync per commit, like a publish);
- read: Python `read` of 100,000 stored messages (runs of 1,000) against
  C++ Read of the same, and against redis-py XRANGE of as many entries in
  runs of 1,000.
"""

import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import vantor
from vantor import _vantor

ROUNDS = int(os.environ.get("VANTOR_BENCH_ROUNDS", "3"))
PUBLISHES = int(os.environ.get("VANTOR_BENCH_PUBLISHES", "1000"))
READS = 100_000
PAYLOAD = b"x" * 100


def report(name, ratios, goal=None):
    med = statistics.median(ratios)
    line = f"{name:<48} {med:6.2f}x  (range {min(ratios):.2f}-{max(ratios):.2f} over {len(ratios)} rounds)"
    if goal is not None:
        line += f"  goal >= {goal}x"
    print(line, flush=True)


def python_publish_rate(broker, topic):
    start = time.perf_counter()
    for _ in range(PUBLISHES):
        broker.publish(topic, PAYLOAD)
    return PUBLISHES / (time.perf_counter() - start)


def native_publish_rate(broker, topic):
    seconds = _vantor._native_publish_loop(broker._core, topic, PAYLOAD, PUBLISHES)
    return PUBLISHES / seconds


def sqlite_rate(path):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE IF NOT EXISTS m (id INTEGER PRIMARY KEY, payload BLOB)")
    start = time.perf_counter()
    for _ in range(PUBLISHES):
        db.execute("BEGIN")
        db.execute("INSERT INTO m (payload) VALUES (?)", (PAYLOAD,))
        db.execute("COMMIT")
    rate = PUBLISHES / (time.perf_counter() - start)
    db.close()
    return rate


class Redis:
    """A private redis-server on 127.0.0.1 with every write fsynced."""

    def __init__(self, directory):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.proc = subprocess.Popen(
            [shutil.which("redis-server"), "--port", str(self.port), "--bind", "127.0.0.1", "--dir", directory,
             "--appendonly", "yes", "--appendfsync", "always", "--save", "", "--protected-mode", "no"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        import redis

        self.client = redis.Redis(host="127.0.0.1", port=self.port)
        for _ in range(200):
            try:
                self.client.ping()
                return
            except Exception:
                time.sleep(0.05)
        raise RuntimeError("redis-server did not start")

    def xadd_rate(self, stream):
        start = time.perf_counter()
        for _ in range(PUBLISHES):
            self.client.xadd(stream, {"p": PAYLOAD})
        return PUBLISHES / (time.perf_counter() - start)

    def xrange_rate(self, stream):
        start = time.perf_counter()
        count, last = 0, "-"
        while True:
            got = self.client.xrange(stream, min=last, max="+", count=1000)
            if last != "-":
                got = got[1:]
            if not got:
                break
            count += len(got)
            last = got[-1][0]
        return count / (time.perf_counter() - start)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def python_read_rate(broker, topic):
    start = time.perf_counter()
    count, next_id = 0, 1
    while True:
        got = broker.read(topic, from_id=next_id, max=1000)
        if not got:
            break
        for m in got:
            m.payload  # what a reader does with each message
        count += len(got)
        next_id = got[-1].id + 1
    return count / (time.perf_counter() - start)


def main():
    root = tempfile.mkdtemp(prefix="vantor-pybench-", dir=os.environ.get("VANTOR_BENCH_DIR"))
    redis = None
    try:
        broker = vantor.open(os.path.join(root, "logs"))
        if shutil.which("redis-server"):
            try:
                os.mkdir(os.path.join(root, "redis"))
                redis = Redis(os.path.join(root, "redis"))
            except Exception as e:  # redis-py missing, or the server would not start
                print(f"redis baseline skipped: {e}")
                redis = None
        else:
            print("redis baseline skipped: no redis-server")

        vs_native, vs_sqlite, vs_redis = [], [], []
        for r in range(ROUNDS):
            py = python_publish_rate(broker, "pub")
            native = native_publish_rate(broker, "pub")
            vs_native.append(py / native)
            vs_sqlite.append(python_publish_rate(broker, "pub") / sqlite_rate(os.path.join(root, f"s{r}.db")))
            if redis:
                vs_redis.append(python_publish_rate(broker, "pub") / redis.xadd_rate("pub"))
        print(f"publish, 1 thread, {PUBLISHES} x {len(PAYLOAD)} B per round; the same disk for every side")
        report("Python publish / C++ Publish", vs_native, 0.9)
        if vs_redis:
            report("Python publish / redis-py XADD (appendfsync always)", vs_redis, 1.2)
        report("Python publish / sqlite3 INSERT (WAL, synchronous=FULL)", vs_sqlite, 1.0)

        # Reads: 100,000 stored messages, warm.
        for start in range(0, READS, 1000):
            broker.publish_batch("read", [PAYLOAD] * 1000)
        if redis:
            pipe = redis.client.pipeline(transaction=False)
            for i in range(READS):
                pipe.xadd("read", {"p": PAYLOAD})
                if i % 1000 == 999:
                    pipe.execute()
            pipe.execute()
        vs_cpp_read, vs_xrange = [], []
        for _ in range(ROUNDS):
            py = python_read_rate(broker, "read")
            seconds, count = _vantor._native_read_all(broker._core, "read", 1000)
            vs_cpp_read.append(py / (count / seconds))
            if redis:
                vs_xrange.append(python_read_rate(broker, "read") / redis.xrange_rate("read"))
        print(f"read of {READS} stored messages of {len(PAYLOAD)} B, runs of 1000, warm")
        report("Python read / C++ Read", vs_cpp_read, 0.3)
        if vs_xrange:
            report("Python read / redis-py XRANGE", vs_xrange, 5)
        broker.close()
    finally:
        if redis:
            redis.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
