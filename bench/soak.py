#!/usr/bin/env python3
"""Soak benchmark of qvx-server (not a test). TERMINALS POS terminals send credit sales, each as
soon as the one before is answered, for MINUTES minutes, while the processor host peer switches
on a schedule between approving, declining, asking for a reversal (A0/B), not answering, closing
the connection in the middle of its reply and being down; in the middle of the run the server is
killed with SIGKILL and started again (with --kills N, N times at random moments). Then the
processor approves everything until every reversal owed has reached it and the reversal store is
empty, and the server is stopped.

With --outage M the schedule is a processor outage instead: a minute of approving, M minutes in
which the processor takes every request and never answers, then four minutes of approving
while the terminals go on sending, and no kill. The summary then holds a table of the server's
threads, open descriptors, RSS and the reversals waiting in the store every 30 s, checks that
threads and descriptors level off during the outage and come back down after it, and gives the
time from the processor's return until every reversal owed from the outage has reached it and
the store holds no reversal.

The checks, from what the terminals got and what the processor peer recorded:
  answers      every request got exactly one final answer, or its connection was lost;
  reversals    every sale that reached the processor and was not settled (the terminal did not
               get the processor's approval or decline, the answer was cut off or never came,
               or the processor asked for a reversal) was reversed exactly once: one reversal
               that the processor answered (any answer ends a reversal). A second one counts as
               excused when the first was answered in the last seconds before a kill (the
               server could not note it); the summary lists each such repeat with the time from
               the processor's answer to the kill. A settled sale is never reversed, unless
               its terminal got the answer in the last seconds before a kill (listed the same
               way);
  trace        no trace number went out twice within one round of the counter (1 to 9999);
  resources    the restarted server's RSS and thread count at the end of the load are within
               10 % of what they were at its start, both taken while the processor approves
               (with --outage: the outage's checks above instead).
Prints a summary; exits 0 when every check holds. The resource samples (seconds into the run,
process, RSS in KiB, threads, descriptors, reversals in the store) stay in
WORK/soak-resources.txt.

Usage (bench/soak makes the installation and passes these):
  soak.py --server BIN --settings FILE --work DIR --processor DIR --port P --key-material FILE
          [--minutes 10] [--terminals 200] [--kills 1] [--seed S] [--outage M]
"""
import argparse
import glob
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "peers"))

from posterm import client, crypto  # noqa: E402

# The processor's behaviour in each part of the schedule (control file of processor_host.py).
CONTROL = {
    "approve": "reply=answer src:00 urc:A auth:SOAK01\n",
    "decline": "reply=answer src:B7 urc:F\n",
    "a0b": "reply=answer src:A0 urc:B\n",
    "none": "reply=none\n",
    "close": "reply=close_inside\n",
    "down": "listen=no\n",
}
CYCLE = [("approve", 40), ("decline", 20), ("a0b", 20), ("none", 40), ("close", 20),
         ("down", 20)]
# The load ends with the processor approving, for the last resource samples.
FINAL_APPROVE_SECONDS = 60
# An outage run approves this long before the outage, for the resources of normal traffic, and
# this long after it, with the terminals still sending.
BEFORE_OUTAGE_SECONDS = 60
AFTER_OUTAGE_SECONDS = 240
# The outage's table has a row this often; the drain after it is watched this closely.
OUTAGE_ROW_SECONDS = 30
DRAIN_WATCH_SECONDS = 1
# During an outage the threads and descriptors level off: those of its second half stay within
# this share above those of its first (after the first reply budget), and after it they are back
# within it of the ones before it.
OUTAGE_RAMP_SECONDS = 60
CODE_LOGIN_VERIFIED = "002000"
CONNECTING_AT_ONCE = 4
# A terminal waits this long for an answer (the server's reply budget is 35 s).
ANSWER_WAIT_SECONDS = 120
# After an error answer a terminal waits before its next sale, as a cashier would. It also keeps
# the trace numbers that never reach the processor (it is down) well under half a round.
ERROR_PAUSE_SECONDS = 2
SAMPLE_SECONDS = 5
# A resource window skips the first seconds of its approving part.
SETTLE_SECONDS = 10
RESOURCE_TOLERANCE = 0.10
# A reversal answered this close before a kill may be sent again after it.
KILL_WINDOW_SECONDS = 2.0
# Random kills keep this far from each other and from the start of the load, and come before the
# final approving part, so that the restarted server's resources are sampled there.
KILL_SPACING_SECONDS = 10
# Reversal pauses reach 5 minutes; the drain waits a little longer.
DRAIN_LIMIT_SECONDS = 420
STAN_ROUND = 9999
SALE_CODE = "13"
REVERSAL_CODE = "30"
JOURNAL_HEADER = b"qvx journal 3\n"
# "Entry 8 Reversal" and a line end, as the journal writes an entry: '%', 'R' and the line end
# escaped.
REVERSAL_ENTRY = b"Entry 8 %52eversal%0A"
START_LINE = "Interfaces initialized successfully."
# A start is given this long, failed starts and their pauses included; a failed one (exit code 1)
# is tried again after the pause.
START_LIMIT_SECONDS = 120
RESTART_PAUSE_SECONDS = 5


def log_text(work):
    text = ""
    for path in sorted(glob.glob(os.path.join(work, "QUINTOR_LOGS", "QVX*.log"))):
        with open(path, "rb") as f:
            text += f.read().decode("latin-1")
    return text


class Server:
    """The qvx-server process in the working folder."""

    def __init__(self, binary, settings, work):
        self.argv = [binary, "--config", settings, "-platform", "offscreen"]
        self.work = work
        self.process = None
        self.starts = 0
        self.failed_starts = 0

    def start(self, between_tries=lambda: None):
        """Starts the server; a start that fails (the processor is down while the server connects
        at start-up) is tried again after a pause, as the service unit's restart does, with
        between_tries called after each pause."""
        deadline = time.monotonic() + START_LIMIT_SECONDS
        while True:
            started_before = log_text(self.work).count(START_LINE)
            output = open(os.path.join(self.work, "server-%d.out" % self.starts), "wb")
            self.process = subprocess.Popen(self.argv, cwd=self.work, stdout=output,
                                            stderr=subprocess.STDOUT)
            self.starts += 1
            while log_text(self.work).count(START_LINE) <= started_before:
                if time.monotonic() > deadline:
                    raise RuntimeError("the server did not start (see %s)" % output.name)
                if self.process.poll() is not None:
                    break
                time.sleep(0.2)
            else:
                return
            if self.process.returncode != 1 or time.monotonic() + RESTART_PAUSE_SECONDS > deadline:
                raise RuntimeError("the server did not start (see %s)" % output.name)
            self.failed_starts += 1
            time.sleep(RESTART_PAUSE_SECONDS)
            between_tries()

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=180)

    def resources(self):
        """RSS in KiB, the thread count and the open descriptors, or None when the process is
        gone."""
        try:
            with open("/proc/%d/status" % self.process.pid) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            descriptors = len(os.listdir("/proc/%d/fd" % self.process.pid))
            return int(fields["VmRSS"].split()[0]), int(fields["Threads"]), descriptors
        except (OSError, KeyError, ValueError):
            return None


def schedule_for(duration):
    """(start, end, mode) parts: the cycle over and over, then the final approving part."""
    parts = []
    start = 0
    cycle_end = duration - FINAL_APPROVE_SECONDS
    while start < cycle_end:
        for mode, seconds in CYCLE:
            if start >= cycle_end:
                break
            parts.append((start, min(start + seconds, cycle_end), mode))
            start += seconds
    parts.append((cycle_end, duration, "approve"))
    return parts


def outage_schedule(outage):
    """(start, end, mode) parts of an outage run: approving, the outage, approving again."""
    after_start = BEFORE_OUTAGE_SECONDS + outage
    return [(0, BEFORE_OUTAGE_SECONDS, "approve"), (BEFORE_OUTAGE_SECONDS, after_start, "none"),
            (after_start, after_start + AFTER_OUTAGE_SECONDS, "approve")]


def kill_time(parts, duration):
    """The middle of the not-answering part nearest to 40 % of the run (or 40 % of the run when
    it has none)."""
    middles = [(start + end) / 2 for start, end, mode in parts if mode == "none"]
    if not middles:
        return 0.4 * duration
    return min(middles, key=lambda middle: abs(middle - 0.4 * duration))


def kill_times(parts, duration, kills, seed):
    """One kill: kill_time. More: random moments between the first spacing and the final
    approving part, at least the spacing apart (evenly spread when they do not fit so)."""
    if kills <= 1:
        return [kill_time(parts, duration)][:kills]
    first = KILL_SPACING_SECONDS
    last = duration - FINAL_APPROVE_SECONDS - KILL_SPACING_SECONDS
    room = last - first - (kills - 1) * KILL_SPACING_SECONDS
    if room <= 0:
        step = (last - first) / max(kills - 1, 1)
        return [first + i * step for i in range(kills)]
    # Random gaps in the room left over, then the spacing between each pair.
    moments = random.Random(seed)
    points = sorted(moments.uniform(0, room) for _ in range(kills))
    return [first + point + i * KILL_SPACING_SECONDS for i, point in enumerate(points)]


class Results:
    """What every terminal sent and got, by request (its OperatorID and trace text)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = {}
        self.stray_answers = 0

    def sent(self, request):
        with self.lock:
            self.requests[request] = {"finals": [], "lost": False, "no_answer": False}

    def final(self, request, answer):
        with self.lock:
            entry = self.requests.get(request)
            if entry is None:
                self.stray_answers += 1
                return
            entry["finals"].append((answer.get("CmdStatus"), answer.get("QVXXReturnCode"),
                                    time.time()))

    def lost(self, request, no_answer=False):
        with self.lock:
            self.requests[request]["no_answer" if no_answer else "lost"] = True


def run_terminal(index, args, login_key, results, stop_at, connecting):
    """One terminal: logs in (again after a lost connection) and sends sales until stop_at."""
    terminal = None
    number = 0
    while time.monotonic() < stop_at:
        if terminal is None:
            terminal = client.Terminal(args.port, login_key, timeout=30)
            try:
                with connecting:
                    terminal.connect()
                    greeting = terminal.read_greeting()
                terminal.send(terminal.login_message(greeting.challenge))
                if terminal.read_answer().get("QVXXReturnCode") != CODE_LOGIN_VERIFIED:
                    raise client.Closed()
            except (client.Closed, OSError):
                terminal.close()
                terminal = None
                time.sleep(1)
                continue
        number += 1
        request = "S%03d%06d" % (index, number)
        fields = client.request_fields("sale", [("InvoiceNo", str(number)),
                                                ("OperatorID", request)])
        results.sent(request)
        try:
            terminal.send(terminal.request_frame(fields, request.encode()))
            while True:
                answer = terminal.read_answer(ANSWER_WAIT_SECONDS)
                trace = answer.get("UserTraceData")
                if trace == request and answer.get("TextResponse").startswith("Queued:"):
                    continue
                results.final(trace, answer)
                if trace == request:
                    break
            if answer.get("CmdStatus") == "Error":
                time.sleep(ERROR_PAUSE_SECONDS)
        except socket.timeout:
            results.lost(request, no_answer=True)
            terminal.close()
            terminal = None
        except (client.Closed, OSError):
            results.lost(request)
            terminal.close()
            terminal = None
    if terminal is not None:
        terminal.close()


def received_requests(processor):
    """The processor's requests: (time, tran code, trace number, OperatorID, step)."""
    requests = []
    try:
        with open(os.path.join(processor, "received.log")) as f:
            lines = f.readlines()
    except OSError:
        return requests
    for line in lines:
        words = line.split()
        if not words or words[0] != "request":
            continue
        values = dict(word.split("=", 1) for word in words[1:] if "=" in word)
        message = bytes.fromhex(values.get("message", "")).decode("latin-1")
        if not message.endswith("\x1c\x1c"):
            continue
        requests.append((float(values.get("time", 0)), message[12:14], message[14:20],
                         message[:-2][-10:], values.get("step", "")))
    return requests


def step_kind(step):
    """approve, decline, a0b, none or close: what the processor did with a request."""
    if step.startswith("answer"):
        options = dict(word.split(":", 1) for word in step.split(",")[1:] if ":" in word)
        return {"00": "approve", "A0": "a0b"}.get(options.get("src"), "decline")
    return "none" if step == "none" else "close"


def stored_entries(work, reversals_only=False):
    """How many entries the reversal store holds, or only its reversals (read as its journal's
    records say: each a head line "R <length> <checks>" and a body of "P <key> <length>", a line
    end, the escaped entry and a line end, or "E <key>" and a line end; an entry opens with its
    kind, "Entry 8 Reversal" or "Entry 8 InFlight")."""
    try:
        with open(os.path.join(work, "ReversalStore.dat"), "rb") as f:
            content = f.read()
    except FileNotFoundError:
        return 0
    if not content.startswith(JOURNAL_HEADER):
        return -1
    live = {}
    at = len(JOURNAL_HEADER)
    while at < len(content):
        end = content.index(b"\n", at)
        body_end = end + 1 + int(content[at:end].split()[1])
        at = end + 1
        while at < body_end:
            line_end = content.index(b"\n", at)
            words = content[at:line_end].split()
            at = line_end + 1
            if words[0] == b"P":
                live[int(words[1])] = content.startswith(REVERSAL_ENTRY, at)
                at += int(words[2]) + 1
            else:
                live.pop(int(words[1]), None)
    return sum(1 for reversal in live.values() if reversal or not reversals_only)


class Analysis:
    """The checks over what the terminals got and the processor recorded."""

    def __init__(self, results, requests, kill_walls):
        self.kill_walls = kill_walls
        self.sales = {}
        self.reversals = {}
        self.stans = []
        self.reversal_stan_mismatch = 0
        for when, code, stan, request, step in requests:
            if code == SALE_CODE:
                self.sales.setdefault(request, []).append((when, stan, step_kind(step)))
                self.stans.append(stan)
            elif code == REVERSAL_CODE:
                self.reversals.setdefault(request, []).append((when, stan, step_kind(step)))
        for request, reversals in self.reversals.items():
            sale_stans = {stan for _, stan, _ in self.sales.get(request, [])}
            self.reversal_stan_mismatch += sum(1 for _, stan, _ in reversals
                                               if sale_stans and stan not in sale_stans)
        self.results = results

    def before_kill(self, when):
        """Seconds from `when` to the first kill after it (or at most half a second before it),
        or None when there is none within the window."""
        for kill in self.kill_walls:
            if kill - KILL_WINDOW_SECONDS <= when <= kill + 0.5:
                return kill - when
        return None

    def near_kill(self, when):
        return self.before_kill(when) is not None

    def answers(self):
        counts = {"sent": 0, "final": 0, "lost": 0, "no_answer": 0, "several_finals": 0}
        for entry in self.results.requests.values():
            counts["sent"] += 1
            finals = len(entry["finals"])
            counts["final"] += finals == 1
            counts["several_finals"] += finals > 1
            counts["lost"] += finals == 0 and entry["lost"]
            counts["no_answer"] += finals == 0 and not entry["lost"]
        counts["stray"] = self.results.stray_answers
        counts["ok"] = counts["several_finals"] == 0 and counts["no_answer"] == 0 and \
            counts["stray"] == 0
        return counts

    def expectation(self, request):
        """True: a reversal is owed; False: settled, none may come; None: either is right."""
        kind = self.sales[request][0][2]
        finals = self.results.requests.get(request, {}).get("finals", [])
        status = finals[0][0] if finals else ""
        if kind == "approve":
            return status != "Approved"
        if kind == "decline":
            return False if status == "Declined" else None
        return True

    def reversals_check(self, before=None):
        """The counts, and the sales whose reversal is owed and has not reached the processor;
        with `before`, of the sales that reached it before that time only."""
        counts = {"owed": 0, "reversed_once": 0, "not_reversed": 0, "twice": 0, "excused": 0,
                  "settled_reversed": 0, "either": 0, "sent_twice": 0, "unknown_sale": 0}
        missing = []
        # Each excused one: (what, seconds from the processor's answer or the terminal's to
        # the kill).
        self.repeats = []
        for request, sales in self.sales.items():
            if before is not None and sales[0][0] >= before:
                continue
            counts["sent_twice"] += len(sales) > 1
            # Any answer ends a reversal, a decline or another A0/B included.
            accepted = [when for when, _, kind in self.reversals.get(request, [])
                        if kind not in ("none", "close")]
            owed = self.expectation(request)
            if owed is None:
                counts["either"] += 1
                counts["twice"] += len(accepted) > 1
            elif owed:
                counts["owed"] += 1
                if not accepted:
                    counts["not_reversed"] += 1
                    missing.append(request)
                elif len(accepted) == 1:
                    counts["reversed_once"] += 1
                elif len(accepted) == 2 and self.near_kill(min(accepted)):
                    counts["reversed_once"] += 1
                    counts["excused"] += 1
                    self.repeats.append(("reversal", self.before_kill(min(accepted))))
                else:
                    counts["twice"] += 1
            elif accepted:
                finals = self.results.requests[request]["finals"]
                if finals and self.near_kill(finals[0][2]):
                    counts["excused"] += 1
                    self.repeats.append(("settled_sale", self.before_kill(finals[0][2])))
                else:
                    counts["settled_reversed"] += 1
        counts["unknown_sale"] = sum(1 for request in self.reversals if request not in self.sales)
        counts["stan_mismatch"] = self.reversal_stan_mismatch
        counts["ok"] = all(counts[key] == 0 for key in
                           ("not_reversed", "twice", "settled_reversed", "sent_twice",
                            "stan_mismatch"))
        return counts, missing

    def trace_check(self):
        """Trace numbers go round 1 to 9999, and some never reach the processor (it was down).
        Each received one is placed in its round, next to the highest placed so far: requests
        overtake each other, and the numbers of a down part go by, by far less than half a round.
        A number placed twice came twice."""
        placed = set()
        highest = None
        repeats = 0
        for stan in self.stans:
            number = int(stan)
            if highest is not None:
                number += STAN_ROUND * round((highest - number) / STAN_ROUND)
            repeats += number in placed
            placed.add(number)
            highest = number if highest is None else max(highest, number)
        return {"sales": len(self.stans), "rounds": (highest or 0) / STAN_ROUND,
                "repeats": repeats, "ok": repeats == 0}


def resource_check(samples, parts, restart_at, load_end):
    """Medians of the restarted server's samples in its first approving part and in the last."""
    approving = [(start, end) for start, end, mode in parts
                 if mode == "approve" and end > restart_at + 30]
    first, last = approving[0], approving[-1]

    def window(start, end):
        chosen = [(rss, threads) for when, pid, rss, threads, *_ in samples
                  if max(start + SETTLE_SECONDS, restart_at + 30) <= when <= end and
                  pid == samples[-1][1]]
        return (statistics.median(rss for rss, _ in chosen),
                statistics.median(threads for _, threads in chosen)) if chosen else None

    begin = window(*first)
    end = window(last[0] + (last[1] - last[0]) / 2, min(last[1], load_end))
    if begin is None or end is None:
        return {"ok": False, "text": "no samples"}
    rss_change = end[0] / begin[0] - 1
    thread_change = end[1] / begin[1] - 1
    return {"rss_start": begin[0], "rss_end": end[0], "rss_change": rss_change,
            "threads_start": begin[1], "threads_end": end[1], "thread_change": thread_change,
            "ok": abs(rss_change) <= RESOURCE_TOLERANCE and
            abs(thread_change) <= RESOURCE_TOLERANCE}


def outage_check(samples, parts, drained_at):
    """Threads and descriptors (and RSS, reported) before, during and after the outage: level
    in its second half against its first, and back down after the drain."""
    outage_start, outage_end = parts[1][0], parts[1][1]
    middle = (outage_start + OUTAGE_RAMP_SECONDS + outage_end) / 2
    windows = {
        "before": [s for s in samples if SETTLE_SECONDS <= s[0] < outage_start],
        "first": [s for s in samples if outage_start + OUTAGE_RAMP_SECONDS <= s[0] < middle],
        "second": [s for s in samples if middle <= s[0] <= outage_end],
        "after": [s for s in samples if drained_at is not None and
                  outage_end + drained_at + SETTLE_SECONDS <= s[0] <= parts[2][1]],
    }
    if not all(windows.values()):
        return {"ok": False, "text": "no samples in " +
                ",".join(name for name, chosen in windows.items() if not chosen)}
    result = {"ok": True}
    for column, name in ((2, "rss_kib"), (3, "threads"), (4, "descriptors")):
        most = {window: max(s[column] for s in chosen) for window, chosen in windows.items()}
        result[name] = most
        if name != "rss_kib":
            result["ok"] = result["ok"] and \
                most["second"] <= most["first"] * (1 + RESOURCE_TOLERANCE) and \
                most["after"] <= most["before"] * (1 + RESOURCE_TOLERANCE)
    return result


def outage_table(samples):
    """The first sample of each OUTAGE_ROW_SECONDS of the run, and the last one."""
    rows = []
    mark = 0
    for sample in samples:
        if sample[0] >= mark:
            rows.append(sample)
            mark = (sample[0] // OUTAGE_ROW_SECONDS + 1) * OUTAGE_ROW_SECONDS
    if samples and rows[-1] is not samples[-1]:
        rows.append(samples[-1])
    return rows


def set_control(processor, mode):
    path = os.path.join(processor, "control")
    with open(path + ".tmp", "w") as f:
        f.write(CONTROL[mode])
    os.rename(path + ".tmp", path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("server", "settings", "work", "processor", "key-material"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--terminals", type=int, default=200)
    parser.add_argument("--kills", type=int, default=1)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--outage", type=float, default=0)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    if args.outage > 0:
        parts = outage_schedule(args.outage * 60)
        duration = parts[-1][1]
        kills_at = []
    else:
        duration = args.minutes * 60
        parts = schedule_for(duration)
        kills_at = kill_times(parts, duration, args.kills, seed)
    login_key = crypto.read_key_material(args.key_material).login_key()

    set_control(args.processor, "approve")
    server = Server(args.server, args.settings, args.work)
    server.start()
    begin = time.monotonic()
    stop_at = begin + duration
    results = Results()
    connecting = threading.Semaphore(CONNECTING_AT_ONCE)
    terminals = [threading.Thread(target=run_terminal,
                                  args=(i, args, login_key, results, stop_at, connecting),
                                  daemon=True) for i in range(args.terminals)]
    for terminal in terminals:
        terminal.start()

    samples = []
    part = -1
    kill_walls = []
    restart_at = 0.0
    # An outage run: the processor's return (wall clock) and the seconds from it until every
    # reversal owed from before it has reached the processor and the store holds no reversal.
    returned_at = None
    drained_at = None

    def sample(now):
        usage = server.resources()
        if usage is not None:
            samples.append((now, server.process.pid) + usage +
                           (stored_entries(args.work, reversals_only=True),))

    def follow_schedule():
        """Sets the processor's behaviour to the part of the schedule that has come."""
        nonlocal part, returned_at
        now = time.monotonic() - begin
        current = next(i for i, (start, end, _) in enumerate(parts) if start <= now < end or
                       i == len(parts) - 1)
        if current != part:
            part = current
            set_control(args.processor, parts[part][2])
            if args.outage > 0 and part == 2:
                returned_at = time.time()

    while time.monotonic() < stop_at:
        follow_schedule()
        now = time.monotonic() - begin
        if len(kill_walls) < len(kills_at) and now >= kills_at[len(kill_walls)]:
            kill_walls.append(time.time())
            server.kill()
            server.start(between_tries=follow_schedule)
            restart_at = time.monotonic() - begin
        sample(now)
        period = SAMPLE_SECONDS
        if returned_at is not None and drained_at is None:
            _, missing = Analysis(results, received_requests(args.processor),
                                  kill_walls).reversals_check(before=returned_at)
            if not missing and samples[-1][-1] == 0:
                drained_at = time.time() - returned_at
            period = DRAIN_WATCH_SECONDS
        next_kill = kills_at[len(kill_walls)] if len(kill_walls) < len(kills_at) else duration
        time.sleep(min(period, max(0.0, next_kill - (time.monotonic() - begin)),
                       max(0.0, stop_at - time.monotonic())))
    load_end = time.monotonic() - begin
    # Each terminal ends once its last request has its answer (or its connection is lost).
    joined_by = time.monotonic() + ANSWER_WAIT_SECONDS + 10
    for terminal in terminals:
        terminal.join(max(0.0, joined_by - time.monotonic()))

    # Drain: the processor approves until every reversal owed has reached it and the store is
    # empty.
    set_control(args.processor, "approve")
    drain_start = time.monotonic()
    while True:
        analysis = Analysis(results, received_requests(args.processor), kill_walls)
        counts, missing = analysis.reversals_check()
        stored = stored_entries(args.work)
        if (not missing and stored == 0) or time.monotonic() - drain_start > DRAIN_LIMIT_SECONDS:
            break
        time.sleep(5)
    drain_seconds = time.monotonic() - drain_start
    if returned_at is not None and drained_at is None and not missing and stored == 0:
        drained_at = time.time() - returned_at
    # The server as the load and the drain leave it.
    sample(time.monotonic() - begin)
    with open(os.path.join(args.work, "soak-resources.txt"), "w") as f:
        f.write("".join("%.0f %d %d %d %d %d\n" % sample for sample in samples))
    exit_code = server.stop()

    answers = analysis.answers()
    trace = analysis.trace_check()
    if args.outage > 0:
        resources = outage_check(samples, parts, drained_at)
    else:
        resources = resource_check(samples, parts, restart_at, load_end)
    log = log_text(args.work)
    checks = {"answers": answers["ok"], "reversals": counts["ok"] and stored == 0,
              "trace": trace["ok"], "resources": resources["ok"]}
    print("soak: terminals=%d minutes=%g kills_at=%s seed=%d restarts=%d failed_starts=%d "
          "server_exit=%d" % (args.terminals, duration / 60,
                              ",".join("%.0fs" % kill for kill in kills_at), seed,
                              len(kill_walls), server.failed_starts, exit_code))
    print("schedule: " + " ".join("%s@%d" % (mode, start) for start, _, mode in parts))
    print("answers: sent=%(sent)d final=%(final)d lost=%(lost)d no_answer=%(no_answer)d "
          "several_finals=%(several_finals)d stray=%(stray)d" % answers)
    print("processor: sales=%d reversal_requests=%d" %
          (len(analysis.sales), sum(len(r) for r in analysis.reversals.values())))
    print("reversals: owed=%(owed)d reversed_once=%(reversed_once)d not_reversed=%(not_reversed)d "
          "twice=%(twice)d excused_by_kill=%(excused)d settled_but_reversed=%(settled_reversed)d "
          "declined_unanswered=%(either)d sale_sent_twice=%(sent_twice)d "
          "of_unknown_sales=%(unknown_sale)d stan_mismatch=%(stan_mismatch)d" % counts +
          " store_entries_left=%d drain=%.0fs" % (stored, drain_seconds))
    print("server log: in_flight_at_start_up=%d resumed=%d given_up=%d" %
          (log.count("because InFlightAtStartUp"), log.count("Resuming Reversal"),
           log.count("Giving up Reversal")))
    repeats = sorted(analysis.repeats, key=lambda repeat: repeat[1])
    print("after a kill: reversals_sent_again=%d settled_sales_reversed=%d" %
          (sum(1 for what, _ in repeats if what == "reversal"),
           sum(1 for what, _ in repeats if what == "settled_sale")))
    if repeats:
        # A reversal whose answer came this long before the kill, its settle not yet on disk;
        # a sale whose terminal got its answer this long before the kill, its settle not yet
        # flushed (the reversal worker flushes settles on its pass).
        print("  answered before the kill: " + " ".join(
            "%s:%.0fms" % (what, 1000 * gap) for what, gap in repeats))
    print("trace numbers: sales=%(sales)d rounds=%(rounds).1f repeats=%(repeats)d" % trace)
    if args.outage > 0:
        print("outage: %g minutes from %ds; all owed reversals sent and the store without "
              "reversals %s after the processor's return" %
              (args.outage, parts[1][0],
               "%.0fs" % drained_at if drained_at is not None else "never"))
        print("  %7s %-8s %7s %11s %7s %17s" % ("time", "part", "threads", "descriptors",
                                                "RSS MiB", "reversals_waiting"))
        for when, _, rss, threads, descriptors, waiting in outage_table(samples):
            mode = next((mode for start, end, mode in parts if start <= when < end), "drained")
            print("  %6.0fs %-8s %7d %11d %7.1f %17d" %
                  (when, mode, threads, descriptors, rss / 1024, waiting))
    if args.outage > 0 and "threads" in resources:
        print("resources: highest before / outage first half / second half / after: " +
              "; ".join("%s %s" % (name, "/".join(str(resources[name][window]) for window in
                                                   ("before", "first", "second", "after")))
                        for name in ("threads", "descriptors", "rss_kib")))
    elif "rss_start" in resources:
        print("resources: rss_kib %.0f -> %.0f (%+.1f%%) threads %.0f -> %.0f (%+.1f%%)" %
              (resources["rss_start"], resources["rss_end"], 100 * resources["rss_change"],
               resources["threads_start"], resources["threads_end"],
               100 * resources["thread_change"]))
    else:
        print("resources: " + resources["text"])
    if missing:
        print("not reversed: " + " ".join(sorted(missing)[:20]))
    failed = [name for name, ok in checks.items() if not ok]
    print("result: " + ("PASS" if not failed else "FAIL (%s)" % ", ".join(failed)))
    return 0 if not failed else 1


if __name__ == "__main__":
    sys.exit(main())
