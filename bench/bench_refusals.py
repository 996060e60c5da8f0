#!/usr/bin/env python3
"""What refusing a call costs the gateway: INVITEs straight to its SIP port from a softswitch
address of its configuration, to a number no line has, never acknowledged, as in a burst of
them. Fresh: --invites new calls, at most --window of them waiting for their answer at once
(one still unanswered after 1 s is sent again, as its sender would); the final answers a
second, and the gateway's CPU time a refusal. Copies: each of the last --copies refused INVITEs
sent again (each a copy of a request refused a moment ago, whose refusal the gateway still
sends again until its ACK), answers a second. The refusals of the fresh part stay waiting for
their ACK while the copies come, as they would after a burst. Run it with the build to measure
(--build build-asan for the sanitized gateway); pin it with taskset to see a loaded board.

    python3 bench/bench_refusals.py [--build DIR] [--invites N] [--window W] [--copies N]
"""
import argparse
import os
import select
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "blackbox"))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(sw, invites, window, resend_s=1.0):
    """Sends each of invites (Call-ID -> datagram), at most window unanswered at once, until each
    has its final answer: (seconds taken, the final statuses)."""
    from call_parties import first_line, header
    from test_line_calls import BOARD_IP, GATE_SIP_PORT
    sock = sw.sw_sock
    todo = list(invites)
    waiting = {}   # Call-ID -> when last sent
    finals = {}
    start = time.time()
    while todo or waiting:
        while todo and len(waiting) < window:
            cid = todo.pop(0)
            sock.sendto(invites[cid], (BOARD_IP, GATE_SIP_PORT))
            waiting[cid] = time.time()
        r, _, _ = select.select([sock], [], [], 0.01)
        while r:
            try:
                m = sock.recv(65535)
            except BlockingIOError:
                break
            cid = header(m, b"Call-ID")[9:]
            if cid in waiting and not first_line(m).startswith(b"SIP/2.0 1"):
                finals[cid] = first_line(m)[8:11]
                del waiting[cid]
        sw.gate.read(0)
        now = time.time()
        for cid, sent in list(waiting.items()):
            if now - sent > resend_s:
                sock.sendto(invites[cid], (BOARD_IP, GATE_SIP_PORT))
                waiting[cid] = now
    return time.time() - start, finals


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"))
    ap.add_argument("--invites", type=int, default=2000)
    ap.add_argument("--window", type=int, default=32)
    ap.add_argument("--copies", type=int, default=1000)
    args = ap.parse_args()
    os.environ["BUILD_DIR"] = os.path.abspath(args.build)
    import harness
    harness.launch(sys.argv)
    from test_line_calls import sdp
    from test_line_strangers import DirectSwitch

    class Bench(DirectSwitch):
        with_phone = False

        def runTest(self):
            pass

    sw = Bench()
    sw.setUp()
    try:
        sw.sw_sock.setblocking(False)
        sw.sw_sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        invites = {}
        for i in range(args.invites):
            cid = b"refused-%d" % i
            invites[cid] = sw.request(sw.sw_sock, b"INVITE", 1, b"", sdp(sw.media_port, b"8"), branch=b"z9hG4bKr%d" % i,
                                      callid=cid, called=b"8009")
        pid = sw.gate.p.pid
        cpu0 = cpu_seconds(pid)
        took, finals = run(sw, invites, args.window)
        cpu = cpu_seconds(pid) - cpu0
        statuses = sorted(set(finals.values()))
        print("fresh:  %d INVITEs refused in %.1f s: %.0f a second, %.2f ms of the gateway's CPU each (%s)"
              % (len(finals), took, len(finals) / took, 1000 * cpu / max(1, len(finals)),
                 b",".join(statuses).decode()))
        copies = dict(list(invites.items())[-args.copies:]) if args.copies > 0 else {}
        if copies:
            cpu0 = cpu_seconds(pid)
            took, finals = run(sw, copies, args.window)
            cpu = cpu_seconds(pid) - cpu0
            print("copies: %d copies answered in %.1f s: %.0f a second, %.2f ms of the gateway's CPU each"
                  % (len(finals), took, len(finals) / took, 1000 * cpu / max(1, len(finals))))
    finally:
        sw.tearDown()


if __name__ == "__main__":
    main()
