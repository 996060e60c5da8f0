"""Twinkle (twinkle-console), a SIP phone that does what it is answered, as a party of
black-box tests: one phone per Twinkle, in a scratch home of its own, registered with a switch
at the board's address and driven by its console commands, each step waited for by the line
Twinkle prints for it.

Twinkle has no sound card here. Its microphone is ALSA's file plugin reading a FIFO that a
thread of the test fills with 8 kHz 16-bit silence at real time: the FIFO is the clock, without
which Twinkle captures nothing and sends no RTP (nor telephone events in it)."""
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

import harness
from harness import ETH0_ADDR, Console, free_port

REGISTERED = re.compile(rb": registration succeeded")
ESTABLISHED = re.compile(rb"Line \d+: far end answered call\.")
ENDED = re.compile(rb"Line \d+: (?:far end ended call|call ended)\.")
# What Twinkle says of the answer to its call: whether its keys can go (as telephone events,
# or as INFOs, which need nothing of the answer).
EVENTS = re.compile(rb"Line \d+: far end supports DTMF telephone event\.")
NO_EVENTS = re.compile(rb"Line \d+: far end does not support DTMF events\.")
# A SIP message in Twinkle's log: where it was sent or whence it came, and its text.
LOGGED = re.compile(rb"^(Send to|Received from): (\S+)\n(.*?)\n---$", re.M | re.S)

# 20 ms of 8 kHz 16-bit silence, one write of the microphone's feeder.
FRAME = b"\0" * 320
FRAME_SECONDS = 0.02


def available():
    """Why Twinkle cannot run here, or None."""
    if shutil.which("twinkle-console") is None:
        return "twinkle-console is not installed"
    return None


class Twinkle(Console):
    """Twinkle as number, registering with the switch at host:port (the board's address by
    default: Twinkle binds every address, and a phone outside the board reaches the switch only
    there); dtmf_transport is "rfc2833", "info" or "inband"."""

    def __init__(self, number, port=5060, host=ETH0_ADDR, dtmf_transport="rfc2833", dtmf_payload=101):
        harness._check_launched()
        self.number = number
        self.host = host
        self.home = tempfile.mkdtemp(prefix="twinkle-%s-" % number)
        self.sip_port = free_port()
        # Twinkle's RTP goes out from the even port of a pair whatever port its SDP names: an odd
        # rtp_port would send from a port the far end was never offered.
        self.rtp_port = free_port(pair=True)
        conf = os.path.join(self.home, ".twinkle")
        os.mkdir(conf)
        self.mic = os.path.join(self.home, "mic")
        os.mkfifo(self.mic)
        with open(os.path.join(self.home, ".asoundrc"), "w") as f:
            f.write('pcm.twinkle_mic { type file; slave.pcm "null"; file "/dev/null"; infile "%s"; format "raw" }\n'
                    % self.mic)
        with open(os.path.join(conf, "twinkle.sys"), "w") as f:
            f.write("sip_port=%d\nrtp_port=%d\nvalidate_audio_dev=no\ndev_ringtone=alsa:null\n"
                    "dev_speaker=alsa:null\ndev_mic=alsa:twinkle_mic\n"
                    % (self.sip_port, self.rtp_port))
        # No presence or message-waiting subscriptions: the switch is asked only for what a
        # test looks at.
        with open(os.path.join(conf, "phone.cfg"), "w") as f:
            f.write("user_name=%s\nuser_domain=%s\nregistrar=%s:%d\nregister_at_startup=yes\n"
                    "registration_time=3600\ncodecs=g711a,g711u\ndtmf_transport=%s\ndtmf_payload_type=%d\n"
                    "pres_publish_startup=no\nmwi_sollicited=no\nsip_transport=udp\n"
                    % (number, host, host, port, dtmf_transport, dtmf_payload))
        self._feeding = threading.Event()
        self._feeding.set()
        self._feeder = threading.Thread(target=self._feed, daemon=True)
        self._feeder.start()
        super().__init__(subprocess.Popen(["twinkle-console", "phone.cfg"], cwd=self.home,
                                          env=dict(os.environ, HOME=self.home), stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT))

    def _feed(self):
        """Silence into the microphone's FIFO at real time, for as long as the phone runs; each
        call's audio opens the FIFO anew, and closes it when the call ends."""
        while self._feeding.is_set():
            fd = os.open(self.mic, os.O_WRONLY)
            try:
                start, frames = time.monotonic(), 0
                while self._feeding.is_set():
                    os.write(fd, FRAME)
                    frames += 1
                    ahead = start + frames * FRAME_SECONDS - time.monotonic()
                    if ahead > 0:
                        time.sleep(ahead)
            except BrokenPipeError:
                pass
            finally:
                os.close(fd)

    def command(self, text):
        """One console command; the position in the output before it, for the waits on what it did."""
        since = self.mark()
        self.p.stdin.write(text.encode() + b"\n")
        self.p.stdin.flush()
        return since

    def wait_registered(self, timeout=20.0):
        return self.wait_out(REGISTERED, timeout=timeout)

    def call(self, number):
        """Calls number at the switch; the position in the output before the call."""
        return self.command("call sip:%s@%s" % (number, self.host))

    def dtmf(self, keys):
        return self.command("dtmf %s" % keys)

    def bye(self):
        return self.command("bye")

    def log(self):
        with open(os.path.join(self.home, ".twinkle", "twinkle.log"), "rb") as f:
            return f.read()

    def messages(self, way):
        """The SIP messages Twinkle has sent (way b"Send to") or received (b"Received from") so
        far, in order: (the address, as "udp:HOST:PORT", and the text)."""
        return [(m.group(2), m.group(3)) for m in LOGGED.finditer(self.log()) if m.group(1) == way]

    def answers(self, method):
        """The status lines of the answers Twinkle received to its requests of method, in order."""
        return harness.sip_answers([text for _, text in self.messages(b"Received from")], method)

    def close(self):
        """quit (Twinkle deregisters and ends), kill when it does not; then the feeder ends and the
        home goes."""
        if self.home is None:
            return
        def quit():
            try:
                self.command("quit")
            except BrokenPipeError:
                pass
        self.end(quit)
        self._feeding.clear()
        # A feeder still waiting for a reader of the FIFO is let through by this one.
        fd = os.open(self.mic, os.O_RDONLY | os.O_NONBLOCK)
        self._feeder.join(5)
        os.close(fd)
        self.p.stdin.close()
        self.p.stdout.close()
        harness.drop_scratch(self.home, "twinkle %s" % self.number)
        self.home = None
