#!/usr/bin/env python3
"""Load driver of the processor link benchmark: N POS terminals log in to the client server,
then each sends M credit sales one after another, each as soon as the answer of the one before
has come. Prints one line:
    ok terminals=N requests=M answered=A approved=P failed=F seconds=S tps=T p50_ms=X p99_ms=Y
where the latency of a sale runs from its request being sent to its answer being read.

Usage: terminal_load.py --port P --key-material FILE --terminals N --requests M
"""
import argparse
import math
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "peers"))

from posterm import client, crypto  # noqa: E402

CODE_LOGIN_VERIFIED = "002000"
# The server listens with a small backlog: log in a few terminals at a time.
CONNECTING_AT_ONCE = 4


def percentile(sorted_values, fraction):
    """Nearest-rank percentile of a sorted list (0 when empty)."""
    if not sorted_values:
        return 0.0
    rank = max(1, math.ceil(fraction * len(sorted_values)))
    return sorted_values[rank - 1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--key-material", required=True)
    parser.add_argument("--terminals", type=int, required=True)
    parser.add_argument("--requests", type=int, required=True)
    args = parser.parse_args()
    login_key = crypto.read_key_material(args.key_material).login_key()

    connecting = threading.Semaphore(CONNECTING_AT_ONCE)
    logged_in = threading.Barrier(args.terminals + 1)
    lock = threading.Lock()
    latencies = []
    totals = {"approved": 0, "failed": 0}

    def one_terminal(index):
        terminal = client.Terminal(args.port, login_key)
        try:
            with connecting:
                terminal.connect()
                greeting = terminal.read_greeting()
            terminal.send(terminal.login_message(greeting.challenge))
            ready = terminal.read_answer().get("QVXXReturnCode") == CODE_LOGIN_VERIFIED
        except Exception:
            ready = False
        logged_in.wait()
        try:
            for number in range(args.requests if ready else 0):
                trace = b"B%d-%d" % (index, number)
                fields = client.request_fields("sale", [("InvoiceNo", "%d%03d" % (index, number))])
                frame = terminal.request_frame(fields, trace)
                start = time.perf_counter()
                terminal.send(frame)
                while True:
                    answer = terminal.read_answer()
                    if answer.get("UserTraceData") == trace.decode() and \
                            not answer.get("TextResponse").startswith("Queued:"):
                        break
                elapsed = time.perf_counter() - start
                with lock:
                    latencies.append(elapsed)
                    if answer.get("CmdStatus") == "Approved":
                        totals["approved"] += 1
        except Exception:
            pass
        finally:
            terminal.close()

    threads = [threading.Thread(target=one_terminal, args=(i,)) for i in range(args.terminals)]
    for thread in threads:
        thread.start()
    logged_in.wait()
    start = time.perf_counter()
    for thread in threads:
        thread.join()
    seconds = time.perf_counter() - start
    values = sorted(latencies)
    answered = len(values)
    totals["failed"] = args.terminals * args.requests - answered
    print("ok terminals=%d requests=%d answered=%d approved=%d failed=%d seconds=%.3f tps=%.2f "
          "p50_ms=%.1f p99_ms=%.1f" %
          (args.terminals, args.requests, answered, totals["approved"], totals["failed"], seconds,
           answered / seconds if seconds > 0 else 0.0, 1000 * percentile(values, 0.50),
           1000 * percentile(values, 0.99)))
    return 0 if totals["failed"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
