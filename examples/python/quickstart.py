"""A producer and a durable consumer on one embedded broker.

Run it twice: the second run finds the first run's messages again, and the
consumer resumes after what it committed.
"""

import sys
import tempfile

import vantor


def main(path: str) -> None:
    with vantor.open(path) as broker:
        ids = broker.publish_batch("orders", [b"order-1", b"order-2"])
        last = broker.publish("orders", b"order-3")
        print(f"stored {ids + [last]}")

        billing = broker.consumer("orders", "billing")
        while batch := billing.fetch(max=100, timeout=0.1):
            for m in batch:
                print(f"{m.topic} #{m.id} at {m.created:%H:%M:%S}: {m.payload.decode()}")
            billing.commit(batch[-1].id)

        try:
            broker.publish("no/such", b"x")
        except vantor.Error as err:
            print(f"refused: {err}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="vantor-"))
