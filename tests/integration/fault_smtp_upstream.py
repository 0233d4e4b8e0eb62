"""The upstream SMTP server fails while employees relay mail through Corvane:
stopped in the middle of a run of concurrent clients, then back; and a peer
that accepts the connection but never answers. Every client gets an answer,
the outbox keeps every copy, and the replies tell the truth."""

import os
import re
import smtplib
import threading
import unittest

from fixtures.common import Corvane, WorkDir, test_config, wait_for_port, wait_until
from fixtures.faults import SilentPeer
from fixtures.smtp_upstream import SmtpUpstream
from fixtures.tls import TestCA

UPSTREAM_USER = "office@corp.example"
UPSTREAM_PASSWORD = "upstream-pw"
CLIENTS = 4
# A client waiting longer than this for any reply counts as hung; the
# relay's own send time-out is 60 s.
CLIENT_TIMEOUT_S = 90
FAILED = re.compile(r"^451 4\.4\.0 Upstream delivery failed for (\d+) of (\d+) recipients$")


class Relay:
    """One Corvane relaying to 127.0.0.1:`upstream_port`, with employee alice."""

    def __init__(self, testcase, ca, upstream_port):
        cfg = test_config(smtp={"host": "localhost", "port": upstream_port, "username": UPSTREAM_USER,
                                "password": UPSTREAM_PASSWORD, "from_address": "no-reply@corp.example",
                                "display_name": "Corvane Office"})
        self.cv = Corvane(cfg, env={"SSL_CERT_FILE": ca.ca_cert})
        testcase.addCleanup(self.cv.__exit__, None, None, None)
        self.cv.prepare()
        self.cv.db.add_employee("alice", "alice-pw", "Alice")
        self.port = cfg["smtp"]["relay_port"]
        self.cv.start()
        wait_for_port(self.port, proc=self.cv.proc)

    def client(self):
        c = smtplib.SMTP("127.0.0.1", self.port, timeout=CLIENT_TIMEOUT_S)
        c.ehlo("client.example")
        c.login("alice", "alice-pw")
        return c

    def outbox(self):
        return self.cv.db.query("SELECT to_addr, subject, file_path FROM outbox ORDER BY id")

    def file(self, row):
        with open(os.path.join(self.cv.workdir, row["file_path"]), "rb") as f:
            return f.read()


def mail_text(subject):
    return (f"From: alice@corp.example\r\nSubject: {subject}\r\n\r\nBody of {subject}.\r\n").encode()


def send(client, subject, recipients):
    """(code, reply text) of one mail; a refused DATA is an answer too."""
    client.mail("alice@corp.example")
    for r in recipients:
        code, text = client.rcpt(r)
        if code != 250:
            return code, text.decode()
    code, text = client.data(mail_text(subject))
    return code, text.decode()


class UpstreamFaultTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = WorkDir("corvane-fault-smtp-")
        cls.ca = TestCA(cls.dir.join("ca"))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_upstream_stopped_mid_run_then_back(self):
        first = SmtpUpstream(self.ca, username=UPSTREAM_USER, password=UPSTREAM_PASSWORD).start()
        upstreams = [first]
        self.addCleanup(lambda: [u.stop() for u in upstreams if u.controller._thread is not None])
        relay = Relay(self, self.ca, first.port)

        phase = ["up"]  # up -> down -> restarting -> back
        results = []  # (phase at send, phase at reply, subject, recipients, code, text)
        errors = []
        lock = threading.Lock()
        stop = threading.Event()

        def client_loop(k):
            sent = 0
            try:
                c = relay.client()
                while not stop.is_set() and sent < 200:
                    subject = f"Relay {k}-{sent}"
                    recipients = [f"to{k}-{sent}@ext.example"] + ([f"cc{k}-{sent}@ext.example"] if sent % 3 == 0 else [])
                    before = phase[0]
                    code, text = send(c, subject, recipients)
                    with lock:
                        results.append((before, phase[0], subject, recipients, code, text))
                    sent += 1
                c.quit()
            except Exception as e:  # a hang or a dropped connection
                with lock:
                    errors.append(f"client {k}: {e!r}")

        threads = [threading.Thread(target=client_loop, args=(k,), daemon=True) for k in range(CLIENTS)]
        for t in threads:
            t.start()

        def answered(pred):
            with lock:
                return len([r for r in results if pred(r)])

        try:
            wait_until(lambda: len(first.received()) >= 10 or errors, 60, what="mails through the first upstream")
            first.stop()
            phase[0] = "down"
            # A send caught in the middle of its conversation by the stop may
            # wait out the relay's 60 s send time-out before it is answered.
            wait_until(lambda: answered(lambda r: r[0] == "down" and r[1] == "down") >= 8 or errors, 120,
                       what="replies while the upstream is down")
            phase[0] = "restarting"
            second = SmtpUpstream(self.ca, username=UPSTREAM_USER, password=UPSTREAM_PASSWORD, port=first.port).start()
            upstreams.append(second)
            phase[0] = "back"
            wait_until(lambda: answered(lambda r: r[0] == "back") >= 12 or errors, 60,
                       what="replies after the upstream is back")
        finally:
            stop.set()
            for t in threads:
                t.join(CLIENT_TIMEOUT_S + 10)
        self.assertEqual(errors, [])
        self.assertFalse([t for t in threads if t.is_alive()], "a client hangs")

        received = {}
        for up in upstreams:
            for m in up.received():
                subject = m.message["Subject"]
                received[subject] = received.get(subject, 0) + len(m.rcpt_tos)
        outbox = relay.outbox()
        reports = {r["subject"] for r in relay.cv.db.query("SELECT subject FROM inbox")}
        copies = {}
        for row in outbox:
            copies.setdefault(row["subject"], []).append(row)

        for before, after, subject, recipients, code, text in results:
            # Every recipient has its outbox copy, whatever the upstream did.
            rows = copies.get(subject, [])
            self.assertEqual(sorted(r["to_addr"] for r in rows), sorted(recipients), subject)
            for row in rows:
                self.assertEqual(relay.file(row), mail_text(subject).rstrip(b"\r\n"), subject)
            got = received.get(subject, 0)
            if code == 250:
                # At least one recipient got it; the sender's report names the others.
                self.assertEqual(text, "Message accepted for delivery", subject)
                self.assertGreaterEqual(got, 1, f"{subject}: accepted but not sent")
                if got < len(recipients):
                    self.assertIn(f"Undelivered mail: {subject}", reports, f"{subject}: no report on the others")
                self.assertNotEqual((before, after), ("down", "down"), f"{subject}: accepted while down")
                continue
            m = FAILED.match(f"{code} {text}")
            self.assertIsNotNone(m, f"{subject}: unexpected reply {code} {text}")
            failed, total = int(m.group(1)), int(m.group(2))
            self.assertEqual(total, len(recipients), subject)
            # A send cut by the stop may have reached the server before its
            # answer was lost: at most one more copy than reported.
            self.assertIn(got, (total - failed, total - failed + 1), f"{subject}: {code} {text}, {got} sent")
            self.assertNotEqual(before, "back", f"{subject}: failed after the upstream came back")
        self.assertTrue(any(r[4] == 451 for r in results), "no send failed while the upstream was down")
        self.assertIn("SMTP relay send failed:", relay.cv.stdout())

    def test_silent_upstream_ends_in_451_and_blocks_no_other_client(self):
        # More stalled sends than the shared pool of blocking threads has
        # threads (4 per processor, at least 16): logins must still go through.
        stalled = min(60, max(18, 4 * (os.cpu_count() or 1) + 2))
        with SilentPeer() as silent:
            relay = Relay(self, self.ca, silent.port)
            outcomes = []
            lock = threading.Lock()

            def send_into_void(k):
                try:
                    with relay.client() as c:
                        outcome = send(c, f"Into the void {k}", [f"bob{k}@ext.example"])
                except Exception as e:
                    outcome = repr(e)
                with lock:
                    outcomes.append(outcome)

            threads = [threading.Thread(target=send_into_void, args=(k,), daemon=True) for k in range(stalled)]
            for t in threads:
                t.start()
            wait_until(lambda: silent.accepted >= stalled, 60, what="every send waiting on the silent peer")
            # While those sends wait, another employee logs in (bcrypt runs on
            # the shared pool) well within the clients' patience.
            c = smtplib.SMTP("127.0.0.1", relay.port, timeout=20)
            try:
                c.ehlo("client.example")
                c.login("alice", "alice-pw")
                self.assertEqual(c.noop()[0], 250)
            finally:
                c.close()
            for t in threads:
                t.join(CLIENT_TIMEOUT_S)
            self.assertFalse([t for t in threads if t.is_alive()], "a client waiting on the silent upstream hangs")
            self.assertEqual(outcomes, [(451, "4.4.0 Upstream delivery failed for 1 of 1 recipients")] * stalled)
            rows = relay.outbox()
            self.assertEqual(sorted(r["subject"] for r in rows), sorted(f"Into the void {k}" for k in range(stalled)))
            self.assertIn("SMTP relay send failed:", relay.cv.stdout())

if __name__ == "__main__":
    unittest.main()
