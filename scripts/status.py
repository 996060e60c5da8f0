#!/usr/bin/env python3
"""Prints a radio line's status when it changes: registration, call state, far end, codec (from
the shared memory radiogate keeps for the web program), the radio's PTT and COR, and the RTP
packets the line's DSP channel played to its radio (in) and took from it toward the network
(out) (from the simulated board's control socket), and "DSP: not running" (or "not set up")
behind them while the board's DSP does not run. While a line is in a call its RTP counters
are printed again as they climb, at most every few seconds; a board where nothing changes gets
one short line a minute.

    status.py [--root ROOT] [--once]

Runs where radiogate's shared memory is (inside the board's IPC namespace; ./run.sh starts it
there). The board root is --root, else as for board.py. Text comes out in the terminal's own
encoding: radiogate's GBK texts are decoded first. Standard library only.
"""
import argparse
import os
import signal
import sqlite3
import sys
import time
import unicodedata

import board

sys.path.insert(0, os.path.join(os.path.dirname(board.HERE), "tests", "blackbox"))
import webcfg  # noqa: E402  (the segment's layout, shared with the tests' web-program stand-in)

REGISTRATION = {-1: "starting", 0: "unregistered", 1: "registered", 2: "refused", 3: "no answer",
                4: "registered(gw)"}
CALL = {0: "idle", 1: "calling", 2: "ringing", 3: "talking", 4: "busy-tone", 5: "keys",
        6: "func-key", 7: "dial-tone", 8: "ring-back"}


def text(raw):
    return raw.decode("gbk", errors="replace")


def pad(s, width):
    """s padded to width terminal columns (CJK characters take two)."""
    used = sum(2 if unicodedata.east_asian_width(ch) in "WF" else 1 for ch in s)
    return s + " " * max(0, width - used)


def lines_of(root):
    """The configured lines as (line, own number), from the gateway's database."""
    try:
        con = sqlite3.connect("file:%s?mode=ro" % os.path.join(root, "var/www/QVD.db"), uri=True)
        try:
            rows = con.execute("SELECT USER_CHN, USER_TEL FROM TB_USER ORDER BY USER_CHN").fetchall()
        finally:
            con.close()
        return [(int(n), str(tel)) for n, tel in rows if 0 <= int(n) < 9]
    except (sqlite3.Error, ValueError, TypeError):
        return [(0, "?"), (1, "?")]


# A line in a call prints its climbing RTP counters at most this often (seconds); with nothing
# printed for this long, one short line says the board is still watched.
RTP_EVERY = 5.0
HEARTBEAT = 60.0
# How long one question to the board is waited for.
ASK_S = 5.0


def line_state(line, st, ptt, cor, chan, dsp=""):
    """What a status line shows, as (the fields whose change is printed, the RTP counters).
    dsp: what to say of the board's DSP ("" while it runs)."""
    far = "-"
    if st["caller_id"] or st["remote_port"]:
        far = text(st["caller_id"]) or "?"
        if st["remote_port"]:
            far += "@%s:%d" % (text(st["remote_ip"]), st["remote_port"])
    onoff = lambda word: ("on" if word >> line & 1 else "off") if isinstance(word, int) else "?"  # noqa: E731
    shown = (REGISTRATION.get(st["register_result"], str(st["register_result"])),
             CALL.get(st["status_line"], str(st["status_line"])), far, text(st["code_type"]) or "-",
             onoff(ptt), onoff(cor), dsp)
    # A reply it cannot read (none, an error, one without the counters) shows "?".
    chan = chan or {}
    return shown, (chan.get("rx", "?"), chan.get("tx", "?"))


def format_line(line, tel, shown, rtp):
    """shown may end with a word on the board's DSP, printed behind the counters when set."""
    registration, call, far, codec, ptt, cor, *dsp = shown
    return "%s line %d (%s) %-13s %-9s far=%s codec=%s PTT=%-3s COR=%-3s rtp in=%s out=%s%s" % (
        time.strftime("%H:%M:%S"), line, tel, registration, call, pad(far, 28), pad(codec, 6), ptt, cor, *rtp,
        "  DSP: %s" % dsp[0] if dsp and dsp[0] else "")


class Printer:
    """Decides which lines are printed: a line whose status changed, a line in a call whose
    RTP counters climbed (at most every RTP_EVERY seconds), and a heartbeat when nothing was
    printed for HEARTBEAT seconds."""

    def __init__(self, out=print, clock=time.monotonic):
        self.out = out
        self.clock = clock
        self.shown = {}     # line: what was last printed, and when
        self.last_out = clock()

    def round(self, states):
        """states: (line, number, shown fields, rtp counters) for each line, in order."""
        now = self.clock()
        for line, tel, shown, rtp in states:
            before = self.shown.get(line)
            changed = before is None or before[0] != shown
            in_call = shown[1] != "idle"
            climbed = before is not None and in_call and rtp != before[1] and now - before[2] >= RTP_EVERY
            if changed or climbed:
                self.out(format_line(line, tel, shown, rtp))
                self.shown[line] = (shown, rtp, now)
                self.last_out = now
        if now - self.last_out >= HEARTBEAT:
            self.out("%s no change in %d lines" % (time.strftime("%H:%M:%S"), len(states)))
            self.last_out = now


def dsp_word(b):
    """"" while the board's DSP runs; otherwise what the status lines say of it. Calls without
    a DSP carry no voice although the lines register."""
    try:
        running = b.send("running")
        return {"yes": "", "not set up": "not set up"}.get(running, "not running")
    except OSError:
        return "?"


def ask(b, what, *args):
    try:
        return getattr(b, what)(*args)
    except (OSError, ValueError, KeyError):
        return None


def main(argv):
    ap = argparse.ArgumentParser(description="A radio line's status when it changes.")
    ap.add_argument("--root", default=board.board_root())
    ap.add_argument("--once", action="store_true", help="one round of lines, then end")
    args = ap.parse_args(argv)
    root = os.path.abspath(args.root)
    # radiogate makes the segment and the control socket at start-up.
    while not (webcfg.segment_exists() and os.path.exists(os.path.join(root, board.CTL))):
        time.sleep(0.2)
    seg = webcfg.Segment()
    # A board that does not answer within a few seconds shows "?" in that round; the reply
    # that comes later is told from the next round's by its request id and dropped.
    b = board.Board(root, timeout=ASK_S)
    lines = lines_of(root)
    # ./run.sh ends it with SIGTERM: the board client's socket file is removed on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    printer = Printer(out=lambda text: print(text, flush=True))
    try:
        due = time.monotonic()
        started = False
        while True:
            ptt, cor = ask(b, "ptt_word"), ask(b, "cor_word")
            status = [(line, tel, seg.line_status(line)) for line, tel in lines]
            # The gateway boots its DSP before its lines first register: until a line has a
            # registration result, a DSP not running yet is only not booted yet.
            started = started or any(st["register_result"] not in (-1, 0) for _, _, st in status)
            dsp = dsp_word(b) if started else ""
            states = [(line, tel, *line_state(line, st, ptt, cor, ask(b, "chan", line), dsp)) for line, tel, st in status]
            if args.once:
                for state in states:
                    print(format_line(*state), flush=True)
                return 0
            printer.round(states)
            # Looked at four times a second, so a short PTT or COR is seen too.
            due += 0.25
            time.sleep(max(0.0, due - time.monotonic()))
    except (KeyboardInterrupt, BrokenPipeError):
        return 0
    finally:
        b.close()
        seg.detach()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
