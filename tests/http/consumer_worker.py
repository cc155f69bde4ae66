"""A worker process of an acknowledging consumer over HTTP, for the tests.

    consumer_worker.py URL TOPIC CONSUMER MODE

MODE "work": fetch one message at a time, print "acked ID DELIVERY" once its
ack is answered, forever. MODE "hold": fetch up to 5 messages once, print
"held ID DELIVERY" for each and then wait without answering (the test kills
it). Every fetch asks for ack_wait 2s, which the first one sets.
"""
import json
import sys
import time
import urllib.error
import urllib.request


def post(url, body):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=30) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def main():
    base, topic, name, mode = sys.argv[1:5]
    consumer = f"{base}/topics/{topic}/consumers/{name}"
    options = {"ack_wait": "2s"}
    if mode == "hold":
        status, body = post(f"{consumer}/fetch?max=5&wait=10s", options)
        for d in json.loads(body)["deliveries"] if status == 200 else []:
            print("held", d["id"], d["delivery"], flush=True)
        print("holding", flush=True)
        time.sleep(3600)
        return
    print("started", flush=True)
    while True:
        status, body = post(f"{consumer}/fetch?max=1&wait=1s", options)
        if status != 200:
            continue
        for d in json.loads(body)["deliveries"]:
            time.sleep(0.01)  # the work
            status, _ = post(f"{consumer}/ack", {"ids": [d["id"]], "deliveries": [d["delivery"]]})
            if status == 204:
                print("acked", d["id"], d["delivery"], flush=True)


if __name__ == "__main__":
    main()
