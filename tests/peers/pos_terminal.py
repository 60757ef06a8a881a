#!/usr/bin/env python3
"""A POS terminal on the command line, for tests and benchmarks (standard library only).

  pos_terminal.py --port P --key-material FILE [--host H] [--password PW] KIND [options]
      logs in, sends one request of KIND (sale, return, voidsale, voidreturn, authonly, preauth,
      capture, debitsale, debitreturn, batchsummary, batchclose, serverversion, abort) and
      prints every answer as key=value lines until the final one; options: --amount 12.34,
      --invoice N, --field Key=Value ..., --omit Key ... (leaves that field out),
      --wait SECONDS. Exit status 0 when the final answer came and is not an error answer
      (status=Error), else 1.
  pos_terminal.py ... script
      reads commands from standard input and answers each with one line (see Script).
  pos_terminal.py ... swarm --terminals N --requests R [--extra E]
      logs N terminals in at once, then E more that must be refused, then lets every one of the
      N send R sales and counts the answers; prints one summary line.
"""
import argparse
import os
import socket
import sys
import threading
import urllib.parse
from typing import Dict, List, Tuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from posterm import client, crypto, frames  # noqa: E402

CODE_LOGIN_VERIFIED = "002000"
CODE_REFUSED = "002006"


def reply_line(word: str, fields: Dict[str, str]) -> str:
    """The word, then blank-separated key=value fields with percent-encoded values."""
    encoded = " ".join("%s=%s" % (key, urllib.parse.quote(value.encode("latin-1"), safe=""))
                       for key, value in fields.items())
    return word + (" " + encoded if encoded else "")


def answer_fields(terminal: client.Terminal, answer: client.Answer) -> Dict[str, str]:
    """What a test wants to know of one answer."""
    fields = {
        "mode": answer.mode,
        "decrypted": "yes" if answer.decrypted else "no",
        "origin": answer.get("ResponseOrigin"),
        "code": answer.get("QVXXReturnCode"),
        "status": answer.get("CmdStatus"),
        "text": answer.get("TextResponse"),
        "trace": answer.get("UserTraceData"),
        "trace_length": str(len(answer.get("UserTraceData"))),
    }
    for field, tag in (("product_name", "ProductName"), ("product_version", "ProductVersion"),
                       ("purchase", "Purchase"), ("authorize", "Authorize"),
                       ("acct_no", "AcctNo"), ("auth_code", "AuthCode"),
                       ("capture_status", "CaptureStatus"), ("batch_no", "BatchNo"),
                       ("batch_item_count", "BatchItemCount"),
                       ("net_batch_total", "NetBatchTotal")):
        if tag in answer.values:
            fields[field] = answer.get(tag)
    if answer.get("QVXXReturnCode") == CODE_LOGIN_VERIFIED:
        fields["challenge_answer"] = terminal.check_server_answer(answer)
    return fields


def split_arguments(words: List[str]) -> Tuple[List[str], Dict[str, str]]:
    """Plain words, and the key=value words as a dictionary (in order)."""
    plain, pairs = [], {}
    for word in words:
        if "=" in word:
            key, _, value = word.partition("=")
            pairs[key] = value
        else:
            plain.append(word)
    return plain, pairs


class Script:
    """One terminal driven command by command. Every command is answered with one line:
      connect                      -> ok
      greeting                     -> greeting mode= code= status= prefix= key=RSA1|bad
                                      challenge= challenge_length=
      login [answer=right|wrong|lower|long|short|none] [challenge=own|long|none]
            [password=TEXT] [parts=N] [garbage=N] [half=1 [reset=1]]
                                   -> ok (the answer is read with `read`)
      request KIND [Key=Value ...] [@trace=T] [@copies=N] [@parts=N]
                                   -> ok traces=T1,T2... (T may hold %XX escapes)
      raw hex=HEX | raw fill=N [etx=1]
                                   -> ok
      read [wait=SECONDS]          -> frame <answer fields> | closed | timeout
      close | reset                -> ok
      quit                         -> (ends)
    Failures give "error why=...".
    """

    def __init__(self, terminal: client.Terminal):
        self.terminal = terminal
        self.challenge = b""

    def run(self, lines, out) -> None:
        for line in lines:
            words = line.split()
            if not words:
                continue
            if words[0] == "quit":
                return
            try:
                word, fields = self.command(words[0], words[1:])
            except Exception as error:  # the test reads the failure from the reply
                word, fields = "error", {"why": "%s: %s" % (type(error).__name__, error)}
            out.write(reply_line(word, fields) + "\n")
            out.flush()

    def command(self, name: str, args: List[str]):
        terminal = self.terminal
        plain, pairs = split_arguments(args)
        if name == "connect":
            terminal.connect()
            return "ok", {}
        if name == "greeting":
            greeting = terminal.read_greeting()
            self.challenge = greeting.challenge
            fields = answer_fields(terminal, greeting.answer)
            fields.update({
                "prefix": greeting.prefix.decode("latin-1"),
                "key": "RSA1" if greeting.public_key else "bad",
                "challenge": crypto.hex_encode(greeting.challenge),
                "challenge_length": str(2 * len(greeting.challenge)),
            })
            return "greeting", fields
        if name == "login":
            return self.login(pairs)
        if name == "request":
            return self.request(plain[0], pairs)
        if name == "raw":
            if "hex" in pairs:
                terminal.send(crypto.hex_decode(pairs["hex"]))
            else:
                terminal.send(b"A" * int(pairs["fill"]) + (frames.ETX if pairs.get("etx") else b""))
            return "ok", {}
        if name == "read":
            try:
                answer = terminal.read_answer(float(pairs["wait"]) if "wait" in pairs else None)
            except client.Closed:
                return "closed", {}
            except socket.timeout:
                return "timeout", {}
            return "frame", answer_fields(terminal, answer)
        if name in ("close", "reset"):
            terminal.close() if name == "close" else terminal.reset()
            return "ok", {}
        return "error", {"why": "unknown command " + name}

    def login(self, pairs: Dict[str, str]):
        terminal = self.terminal
        if "garbage" in pairs:
            terminal.send(b"G" * int(pairs["garbage"]))
            return "ok", {}
        message = terminal.login_message(self.challenge, pairs.get("answer", "right"),
                                         pairs.get("challenge", "own"), pairs.get("password", ""))
        if pairs.get("half"):
            terminal.send(message[:len(message) // 2])
            terminal.reset() if pairs.get("reset") else terminal.close()
            return "ok", {}
        terminal.send(message, parts=int(pairs.get("parts", "1")))
        return "ok", {}

    def request(self, kind: str, pairs: Dict[str, str]):
        terminal = self.terminal
        options = {key[1:]: value for key, value in pairs.items() if key.startswith("@")}
        overrides = [(key, value) for key, value in pairs.items() if not key.startswith("@")]
        copies = int(options.get("copies", "1"))
        traces, data = [], b""
        for copy in range(copies):
            trace = (urllib.parse.unquote_to_bytes(options["trace"])
                     if "trace" in options and copies == 1
                     else terminal.next_trace())
            traces.append(trace.decode("latin-1"))
            if kind == "abort":
                data += client.abort_frame(trace)
            else:
                data += terminal.request_frame(client.request_fields(kind, overrides), trace)
        terminal.send(data, parts=int(options.get("parts", "1")))
        return "ok", {"traces": ",".join(traces)}


# Terminals that may be connecting at the same moment: the server listens with a backlog of 5,
# and connections beyond it wait for the system's retries.
CONNECTING_AT_ONCE = 4


def swarm(args, login_key: bytes) -> int:
    """N terminals at once and E refused ones; every request must be answered exactly once."""
    count = args.terminals
    connecting = threading.Semaphore(CONNECTING_AT_ONCE)
    logged_in = threading.Barrier(count + 1)
    released = threading.Event()
    lock = threading.Lock()
    totals = {"logged_in": 0, "answered": 0, "unanswered": 0, "duplicates": 0, "refused": 0,
              "errors": 0}
    first_error = []

    def add(name, n=1):
        with lock:
            totals[name] += n

    def failed(error):
        with lock:
            totals["errors"] += 1
            if not first_error:
                first_error.append("%s: %s" % (type(error).__name__, error))

    def log_in(terminal):
        with connecting:
            terminal.connect()
            greeting = terminal.read_greeting()
        terminal.send(terminal.login_message(greeting.challenge, password=args.password))
        return terminal.read_answer().get("QVXXReturnCode")

    def one_terminal(index):
        terminal = client.Terminal(args.port, login_key, args.host)
        try:
            if log_in(terminal) == CODE_LOGIN_VERIFIED:
                add("logged_in")
        except Exception as error:
            failed(error)
        try:
            logged_in.wait()
            released.wait()
            answered = set()
            for number in range(args.requests):
                trace = b"S%d-%d" % (index, number)
                invoice = "%d%03d" % (index, number)
                fields = client.request_fields("sale", [("InvoiceNo", invoice)])
                terminal.send(terminal.request_frame(fields, trace))
                while trace.decode() not in answered:
                    answer = terminal.read_answer()
                    text = answer.get("TextResponse")
                    if text.startswith("Queued:"):
                        continue
                    seen = answer.get("UserTraceData")
                    if seen in answered:
                        add("duplicates")
                    answered.add(seen)
            add("answered", len(answered))
            try:  # an answer delivered twice would come with the next delivery pass
                terminal.read_answer(wait=1.5)
                add("duplicates")
            except socket.timeout:
                pass
        except Exception as error:
            failed(error)
        finally:
            terminal.close()

    threads = [threading.Thread(target=one_terminal, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    logged_in.wait()
    for _ in range(args.extra):
        extra = client.Terminal(args.port, login_key, args.host)
        try:
            if log_in(extra) == CODE_REFUSED:
                add("refused")
        except Exception as error:
            failed(error)
        finally:
            extra.close()
    released.set()
    for thread in threads:
        thread.join()
    totals["unanswered"] = count * args.requests - totals["answered"]
    summary = {name: str(value) for name, value in totals.items()}
    if first_error:
        summary["first_error"] = first_error[0]
    print(reply_line("ok", summary))
    ok = (totals["logged_in"] == count and totals["unanswered"] == 0 and
          totals["duplicates"] == 0 and totals["errors"] == 0 and totals["refused"] == args.extra)
    return 0 if ok else 1


def single(args, login_key: bytes) -> int:
    """One request of the command line's kind; prints each answer until the final one."""
    terminal = client.Terminal(args.port, login_key, args.host)
    try:
        verified = terminal.login(args.password)
        print(reply_line("login", answer_fields(terminal, verified)))
        if verified.get("QVXXReturnCode") != CODE_LOGIN_VERIFIED:
            return 1
        overrides = [tuple(field.split("=", 1)) for field in args.field]
        if args.amount is not None:
            overrides.append(("Purchase", args.amount))
        if args.invoice is not None:
            overrides.append(("InvoiceNo", args.invoice))
        trace = terminal.next_trace()
        if args.kind == "abort":
            terminal.send(client.abort_frame(trace))
            return 0
        fields = client.request_fields(args.kind, overrides, args.omit)
        terminal.send(terminal.request_frame(fields, trace))
        while True:
            answer = terminal.read_answer(args.wait)
            print(reply_line("frame", answer_fields(terminal, answer)))
            if not answer.get("TextResponse").startswith("Queued:"):
                return 1 if answer.get("CmdStatus") == "Error" else 0
    except (client.Closed, socket.timeout, OSError) as error:
        print(reply_line("error", {"why": "%s: %s" % (type(error).__name__, error)}))
        return 1
    finally:
        terminal.close()


def main(argv) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--key-material", required=True, help="the key material file")
    parser.add_argument("--password", default="", help="the client/server password")
    commands = parser.add_subparsers(dest="kind", required=True)
    commands.add_parser("script")
    crowd = commands.add_parser("swarm")
    crowd.add_argument("--terminals", type=int, default=200)
    crowd.add_argument("--requests", type=int, default=1)
    crowd.add_argument("--extra", type=int, default=0)
    for kind in list(client.REQUEST_KINDS) + ["abort"]:
        request = commands.add_parser(kind)
        request.add_argument("--amount")
        request.add_argument("--invoice")
        request.add_argument("--field", action="append", default=[], help="Key=Value")
        request.add_argument("--omit", action="append", default=[], help="Key")
        request.add_argument("--wait", type=float, default=60.0)
    args = parser.parse_args(argv)
    login_key = crypto.read_key_material(args.key_material).login_key()
    if args.kind == "script":
        Script(client.Terminal(args.port, login_key, args.host)).run(sys.stdin, sys.stdout)
        return 0
    if args.kind == "swarm":
        return swarm(args, login_key)
    return single(args, login_key)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
