"""One grpcio channel: short-deadline calls beside long ones.

  python3 grpcio_calls.py TARGET METHOD SHORT LONG

SHORT calls with a deadline of 1-60 ms and LONG calls of 5 s go out
interleaved on one channel, as fast as grpcio takes them; prints one JSON
line: the short and the long calls' outcomes by status code.
"""
import collections
import json
import random
import sys

import grpc


def main():
    target, method, short, long_ = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    channel = grpc.insecure_channel(target)
    grpc.channel_ready_future(channel).result(timeout=10)
    call = channel.unary_unary(method)  # requests and replies as bytes
    every = max(1, (short + long_) // max(1, long_))
    pending = []
    for i in range(short + long_):
        is_long = i % every == 0 and sum(1 for k, _ in pending if k == "long") < long_
        timeout = 5.0 if is_long else random.randint(1, 60) / 1000.0
        pending.append(("long" if is_long else "short", call.future(b"", timeout=timeout)))
    outcomes = {"short": collections.Counter(), "long": collections.Counter()}
    for kind, f in pending:
        try:
            f.result()
            outcomes[kind]["OK"] += 1
        except grpc.RpcError as e:
            outcomes[kind][e.code().name] += 1
    channel.close()
    print(json.dumps(outcomes, sort_keys=True))


main()
