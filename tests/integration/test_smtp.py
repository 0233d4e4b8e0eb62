"""The SMTP relay through `corvane run`: employees' real clients (smtplib,
swaks) on the plain and the TLS port, a raw socket for the command table,
and a real upstream server with implicit TLS and AUTH (aiosmtpd)."""

import base64
import email
import email.policy
import os
import poplib
import random
import re
import shutil
import smtplib
import socket
import ssl
import subprocess
import time
import unittest
from email.message import EmailMessage

from fixtures.common import SOURCE_DIR, Corvane, WorkDir, test_config, wait_for_port, wait_until
from fixtures.open_files import raise_open_file_limit
from fixtures.smtp_upstream import SmtpUpstream
from fixtures.tls import TestCA

PLACEHOLDER = "hidden-sender@corvane.invalid"
UPSTREAM_USER = "office@corp.example"
UPSTREAM_PASSWORD = "upstream-pw"


def b64(text):
    return base64.b64encode(text.encode()).decode()


class Relay:
    """One Corvane with an employee "alice" and its relay pointed at `upstream_port`."""

    def __init__(self, ca, upstream_port, tls=False, display_name="Corvane Office"):
        self.ca = ca
        # With TLS, POP3 serves its TLS port as well.
        pop3 = {"enable_tls": True, "ssl_cert_path": ca.server_cert, "ssl_key_path": ca.server_key} if tls else {}
        cfg = test_config(
            smtp={"host": "localhost", "port": upstream_port, "username": UPSTREAM_USER,
                  "password": UPSTREAM_PASSWORD, "from_address": "no-reply@corp.example",
                  "display_name": display_name},
            pop3=pop3, system={"enable_ssl": tls})
        self.cfg = cfg
        self.cv = Corvane(cfg, env={"SSL_CERT_FILE": ca.ca_cert})
        if tls:
            os.makedirs(os.path.join(self.cv.workdir, "data"), exist_ok=True)
            shutil.copy(ca.server_cert, os.path.join(self.cv.workdir, "data", "server.crt"))
            shutil.copy(ca.server_key, os.path.join(self.cv.workdir, "data", "server.key"))
        self.cv.prepare()
        self.alice = self.cv.db.add_employee("alice", "alice-pw", "Alice")
        self.port = cfg["smtp"]["relay_port"]
        self.ssl_port = cfg["smtp"]["ssl_port"]
        self.cv.start()
        # The first run's log lines are in the same file: wait for the ports.
        wait_for_port(self.port, proc=self.cv.proc)
        if tls:
            wait_for_port(self.ssl_port, proc=self.cv.proc)
        self.cv.wait_for_log("SMTP relay listening on 0.0.0.0:%d" % self.port)
        if tls:
            self.cv.wait_for_log("SMTP SSL relay listening on 0.0.0.0:%d" % self.ssl_port)

    def outbox(self):
        return self.cv.db.query("SELECT * FROM outbox ORDER BY id")

    def add_answered_mail(self, message_id, from_addr, uid=41, file=None):
        """An inbox mail (pop3_uid `uid`) that a reply to the placeholder can
        answer, with its stored file when `file` (bytes) is given."""
        path = "./emails/inbox/2025-11/answered-%d.eml" % uid
        if file is not None:
            os.makedirs(os.path.join(self.cv.workdir, "emails", "inbox", "2025-11"), exist_ok=True)
            with open(os.path.join(self.cv.workdir, path), "wb") as f:
                f.write(file)
        self.cv.db.execute(
            "INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, subject, file_path, received_at, "
            "pop3_uid) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", message_id, self.alice, from_addr, "office@corp.example",
            "Question", path, "2025-11-15 09:30:12", uid)

    def file(self, row):
        with open(os.path.join(self.cv.workdir, row["file_path"]), "rb") as f:
            return f.read()

    def client(self):
        c = smtplib.SMTP("127.0.0.1", self.port, timeout=30)
        c.ehlo("client.example")
        c.login("alice", "alice-pw")
        return c

    def close(self):
        self.cv.__exit__(None, None, None)


def mail_with_attachment(payload):
    msg = EmailMessage()
    msg["From"] = "Alice <alice@corp.example>"
    msg["To"] = "Bob <bob@ext.example>, carol@ext.example"
    msg["Subject"] = "Quarterly figures"
    msg.set_content("Plain text part.\n\n.A line that begins with a full stop.\n")
    msg.add_alternative("<p>HTML <b>part</b></p>", subtype="html")
    msg.add_attachment(payload, maintype="application", subtype="octet-stream", filename="figures.bin")
    return msg


class SmtpRelayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = WorkDir("corvane-smtp-ca-")
        cls.ca = TestCA(cls.dir.join("ca"))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def start(self, tls=False, display_name="Corvane Office", **upstream):
        up = SmtpUpstream(self.ca, username=UPSTREAM_USER, password=UPSTREAM_PASSWORD, **upstream).start()
        self.addCleanup(up.stop)
        relay = Relay(self.ca, up.port, tls=tls, display_name=display_name)
        self.addCleanup(relay.close)
        return up, relay

    def test_tls_on_without_key_serves_neither_port(self):
        cfg = test_config(system={"enable_ssl": True})
        cv = Corvane(cfg)
        self.addCleanup(cv.__exit__, None, None, None)
        os.makedirs(os.path.join(cv.workdir, "data"), exist_ok=True)
        shutil.copy(self.ca.server_cert, os.path.join(cv.workdir, "data", "server.crt"))
        cv.start()
        cv.wait_for_log("SMTP relay stopped: No such file or directory")
        for port in (cfg["smtp"]["relay_port"], cfg["smtp"]["ssl_port"]):
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", port), timeout=5).close()

    # ---- real clients -------------------------------------------------------------

    def test_two_recipients_with_attachment_through_smtplib(self):
        up, relay = self.start()
        payload = bytes(range(256)) * 40
        msg = mail_with_attachment(payload)
        sent = msg.as_bytes().replace(b"\n", b"\r\n")
        with relay.client() as c:
            refused = c.sendmail("someone-else@client.example", ["Bob@ext.example", "carol@ext.example"], sent)
            self.assertEqual(refused, {})

        rows = relay.outbox()
        self.assertEqual([r["to_addr"] for r in rows], ["Bob@ext.example", "carol@ext.example"])
        self.assertEqual(rows[1]["pop3_uid"], rows[0]["pop3_uid"] + 1)
        self.assertNotEqual(rows[0]["file_path"], rows[1]["file_path"])
        for row in rows:
            self.assertEqual(row["from_addr"], "no-reply@corp.example")
            self.assertEqual(row["subject"], "Quarterly figures")
            self.assertEqual(row["employee_id"], relay.alice)
            self.assertRegex(row["file_path"], r"^\./emails/outbox/\d{4}-\d{2}/sent_\d+_\d{4}\.eml$")
            self.assertRegex(row["message_id"], r"^<sent-\d+-\d{4}@corvane>$")
            self.assertRegex(row["sent_at"], r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d+)?$")
            # The copy is the text as sent, dot-stuffing undone, no final line end.
            self.assertEqual(relay.file(row), sent[:-2])

        mails = up.wait_for_mails(2)
        self.assertEqual([m.rcpt_tos for m in mails], [["Bob@ext.example"], ["carol@ext.example"]])
        for mail, to in zip(mails, ["Bob@ext.example", "carol@ext.example"]):
            self.assertEqual(mail.mail_from, "no-reply@corp.example")
            self.assertEqual(mail.login, UPSTREAM_USER)
            m = mail.message
            self.assertEqual(m["From"], "Corvane Office <no-reply@corp.example>")
            self.assertEqual(m["To"], to)
            self.assertEqual(m["Subject"], "Quarterly figures")
            self.assertIsNotNone(m["Date"])
            attachments = list(m.iter_attachments())
            self.assertEqual([a.get_filename() for a in attachments], ["figures.bin"])
            self.assertEqual(attachments[0].get_content(), payload)
            self.assertIn("<b>part</b>", m.get_body(("html",)).get_content())
            self.assertIn(".A line that begins", m.get_body(("plain",)).get_content())
        self.assertEqual(up.logins, [(UPSTREAM_USER, "PLAIN", True)] * 2)

    def test_tls_listener_with_smtplib_and_swaks(self):
        up, relay = self.start(tls=True)
        context = ssl.create_default_context(cafile=self.ca.ca_cert)
        with smtplib.SMTP_SSL("localhost", relay.ssl_port, context=context, timeout=30) as c:
            c.ehlo()
            c.login("alice", "alice-pw")
            c.sendmail("a@client.example", ["dave@ext.example"], b"Subject: over TLS\r\n\r\nHello\r\n")
        mails = up.wait_for_mails(1)
        self.assertEqual(mails[0].message["Subject"], "over TLS")
        self.assertEqual(mails[0].message.get_content().strip(), "Hello")

        common = ["--auth", "LOGIN", "--auth-user", "alice", "--auth-password", "alice-pw",
                  "--from", "alice@corp.example", "--to", "erin@ext.example", "--header", "Subject: from swaks",
                  "--body", "swaks body", "--timeout", "30"]
        for target in (["--server", "127.0.0.1", "--port", str(relay.port)],
                       ["--server", "localhost", "--port", str(relay.ssl_port), "--tls-on-connect", "--tls-verify",
                        "--tls-ca-path", self.ca.ca_cert]):
            run = subprocess.run(["swaks", *target, *common], capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("250 Message accepted for delivery", run.stdout)
        mails = up.wait_for_mails(3)
        self.assertEqual([m.message["Subject"] for m in mails[1:]], ["from swaks", "from swaks"])
        self.assertEqual(len(relay.outbox()), 3)

    # ---- failed upstream sends -----------------------------------------------------

    def test_failed_upstream_sends_are_not_reported_as_success(self):
        cases = [
            ("temporary refusal", dict(rcpt_reply="451 4.3.0 Try again later"), 451,
             b"4.4.0 Upstream delivery failed for 2 of 2 recipients"),
            ("no AUTH offered", dict(offer_auth=False), 451,
             b"4.4.0 Upstream delivery failed for 2 of 2 recipients"),
        ]
        for name, options, code, text in cases:
            with self.subTest(name):
                up, relay = self.start(**options)
                with relay.client() as c:
                    with self.assertRaises(smtplib.SMTPDataError) as caught:
                        c.sendmail("a@client.example", ["x@ext.example", "y@ext.example"],
                                   b"Subject: kept\r\n\r\nbody\r\n")
                    self.assertEqual(caught.exception.smtp_code, code)
                    self.assertEqual(caught.exception.smtp_error, text)
                    c.noop()  # the session goes on
                rows = relay.outbox()
                self.assertEqual([r["to_addr"] for r in rows], ["x@ext.example", "y@ext.example"])
                self.assertTrue(all(relay.file(r) == b"Subject: kept\r\n\r\nbody" for r in rows))
                self.assertEqual(up.received(), [])
                wait_until(lambda: relay.cv.stdout().count("SMTP relay send failed: ") == 2, 10,
                           what="two ERROR lines")
                self.assertIn("peer=127.0.0.1:", relay.cv.stdout())
                if "rcpt_reply" in options:  # the log names the refusal, not the reply to QUIT
                    self.assertIn("server replied: " + options["rcpt_reply"], relay.cv.stdout())

    def test_a_refused_log_in_is_answered_at_once(self):
        up, relay = self.start(accept_login=False)
        with relay.client() as c:
            started = time.monotonic()
            with self.assertRaises(smtplib.SMTPDataError) as caught:
                c.sendmail("a@client.example", ["x@ext.example", "y@ext.example"], b"Subject: s\r\n\r\nbody\r\n")
            took = time.monotonic() - started
        self.assertEqual(caught.exception.smtp_code, 451)
        self.assertEqual(caught.exception.smtp_error,
                         b"4.7.0 Upstream log-in refused: 535 5.7.8 Authentication credentials invalid")
        # The relay's own send time-out is 60 s: the answer must not wait for it.
        self.assertLess(took, 5)
        # The later recipient is not tried against a log-in that failed.
        self.assertEqual(len(up.logins), 1)
        self.assertEqual(relay.cv.db.query("SELECT COUNT(*) AS n FROM inbox")[0]["n"], 0)

    def test_a_partial_failure_is_accepted_and_reported_to_the_sender(self):
        refusal = "550 5.1.1 <gone@ext.example>: Recipient address rejected"
        up, relay = self.start(rcpt_replies={"gone@ext.example": refusal})
        original = (b"From: Alice <alice@corp.example>\r\nTo: bob@ext.example, gone@ext.example\r\n"
                    b"Subject: Offer\r\nX-Client: kept\r\n\r\nThe offer.\r\n")
        with relay.client() as c:
            self.assertEqual(c.sendmail("alice@corp.example", ["bob@ext.example", "gone@ext.example"], original), {})
        self.assertEqual([m.rcpt_tos for m in up.wait_for_mails(1)], [["bob@ext.example"]])
        # The report is alice's mail, unread, numbered after the outbox copies.
        rows = relay.cv.db.query("SELECT * FROM inbox")
        self.assertEqual(len(rows), 1)
        row = rows[0]
        self.assertEqual((row["employee_id"], row["is_read"], row["is_deleted"]), (relay.alice, 0, 0))
        self.assertEqual(row["pop3_uid"], max(r["pop3_uid"] for r in relay.outbox()) + 1)
        self.assertRegex(row["file_path"], r"^\./emails/inbox/\d{4}-\d{2}/\d+_\d{4}\.eml$")

        pop = poplib.POP3("127.0.0.1", relay.cfg["pop3"]["port"], timeout=10)
        try:
            pop.user("alice")
            pop.pass_("alice-pw")
            self.assertEqual(pop.stat()[0], 1)
            served = b"\r\n".join(pop.retr(1)[1])
            self.assertEqual(pop.uidl(1).split()[-1], str(row["pop3_uid"]).encode())
        finally:
            pop.quit()
        report = email.message_from_bytes(served, policy=email.policy.default)
        self.assertEqual(report.get_content_type(), "multipart/report")
        self.assertEqual(report.get_param("report-type"), "delivery-status")
        self.assertEqual(report["Message-ID"], row["message_id"])
        readable, status, headers = report.get_payload()
        self.assertIn("gone@ext.example", readable.get_content())
        self.assertIn(refusal, readable.get_content())
        self.assertEqual(status.get_content_type(), "message/delivery-status")
        # The per-message block, then one block per failed recipient.
        blocks = status.get_payload()
        self.assertIn("Reporting-MTA", blocks[0])
        self.assertEqual(len(blocks), 2)
        self.assertEqual(blocks[1]["Final-Recipient"], "rfc822; gone@ext.example")
        self.assertEqual(blocks[1]["Action"], "failed")
        self.assertEqual(blocks[1]["Status"], "5.1.1")
        self.assertEqual(blocks[1]["Diagnostic-Code"], "smtp; " + refusal)
        self.assertEqual(headers.get_content_type(), "text/rfc822-headers")
        sent_head = email.message_from_bytes(headers.get_payload(decode=True), policy=email.policy.default)
        self.assertEqual(sent_head["Subject"], "Offer")
        self.assertEqual(sent_head["X-Client"], "kept")
        # The mail is accepted once: a retry would send bob a second copy.
        self.assertEqual(len(relay.outbox()), 2)

    def test_a_clean_stop_logs_no_error(self):
        up, relay = self.start(tls=True)
        relay.cv.wait_for_admin()
        relay.cv.wait_for_log("POP3 SSL server listening")
        with relay.client() as c:
            c.noop()
        before = len(relay.cv.stdout())
        self.assertEqual(relay.cv.stop(), 0)
        stop_log = relay.cv.stdout()[before:]
        errors = [line for line in stop_log.splitlines() if " ERROR " in line]
        self.assertEqual(errors, [])

    # ---- the hidden-sender placeholder -------------------------------------------

    def test_replies_to_the_placeholder(self):
        up, relay = self.start()
        # Its file is missing: the reply goes to the stored From.
        relay.add_answered_mail("<orig-7@ext.example>", "Erin Ext <erin@ext.example>")
        # A contact form: the customer is its Reply-To.
        relay.add_answered_mail("<form-8@site.example>", "Web Form <webform@site.example>", uid=51, file=(
            b"Received: from mx.site.example by mx.provider.example; Sat, 15 Nov 2025 09:30:00 +0000\r\n"
            b"From: Web Form <webform@site.example>\r\nTo: office@corp.example\r\n"
            b"Reply-To: Carla Customer <carla@cust.example>\r\nSubject: Contact\r\n"
            b"Message-ID: <form-8@site.example>\r\n\r\nPlease call me.\r\n"))
        # reply-to id, RCPT TO, outbox rows (to_addr), upstream envelope recipients, their To headers
        cases = [
            ("reply-all keeps the colleague in Cc", "<orig-7@ext.example>",
             [PLACEHOLDER.upper(), "colleague@ext.example"],
             ["Erin Ext <erin@ext.example>", "colleague@ext.example"],
             ["erin@ext.example", "colleague@ext.example"], ["Erin Ext <erin@ext.example>", "colleague@ext.example"]),
            ("the answered mail's Reply-To before its From", "<form-8@site.example>", [PLACEHOLDER],
             ["Carla Customer <carla@cust.example>"], ["carla@cust.example"], ["Carla Customer <carla@cust.example>"]),
            ("a recipient given twice goes once", "<form-8@site.example>",
             [PLACEHOLDER, "CARLA@cust.example", "colleague@ext.example", "Colleague@EXT.example"],
             ["Carla Customer <carla@cust.example>", "colleague@ext.example"],
             ["carla@cust.example", "colleague@ext.example"],
             ["Carla Customer <carla@cust.example>", "colleague@ext.example"]),
        ]
        rows_before = mails_before = 0
        with relay.client() as c:
            for name, answered, rcpts, rows, envelope, to in cases:
                with self.subTest(name):
                    reply = b"In-Reply-To: %s\r\nSubject: Re: Question\r\n\r\nAnswer.\r\n" % answered.encode()
                    self.assertEqual(c.sendmail("alice@corp.example", rcpts, reply), {})
                    stored = relay.outbox()[rows_before:]
                    rows_before += len(stored)
                    self.assertEqual([r["to_addr"] for r in stored], rows)
                    mails = up.wait_for_mails(mails_before + len(envelope))[mails_before:]
                    mails_before += len(envelope)
                    self.assertEqual([m.rcpt_tos for m in mails], [[e] for e in envelope])
                    self.assertEqual([m.message["To"] for m in mails], to)
            # Without a stored mail to answer, the placeholder cannot be resolved.
            for head in (b"Subject: no reference\r\n", b"In-Reply-To: <unknown@ext.example>\r\n"):
                with self.assertRaises(smtplib.SMTPDataError) as caught:
                    c.sendmail("alice@corp.example", [PLACEHOLDER, "colleague@ext.example"], head + b"\r\nx\r\n")
                self.assertEqual(caught.exception.smtp_code, 550)
                self.assertEqual(caught.exception.smtp_error,
                                 b"5.1.1 Hidden recipient cannot be resolved: the reply must answer a stored message")
        self.assertEqual(relay.outbox()[0]["pop3_uid"], 52)  # after the inbox's numbers
        self.assertEqual(len(relay.outbox()), rows_before)
        self.assertEqual(len(up.received()), mails_before)

    def test_a_49_mib_mail_is_relayed_byte_for_byte(self):
        up, relay = self.start(data_size_limit=64 * 1024 * 1024)
        rnd = random.Random(49)
        head = (b"From: Alice <alice@corp.example>\r\nSubject: The big one\r\nMIME-Version: 1.0\r\n"
                b"Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n")
        # Lines up to the longest SMTP allows, empty ones, ones that begin
        # with a full stop, 8-bit bytes; CR and LF only as line ends.
        alphabet = bytes(b for b in range(1, 256) if b not in (10, 13))
        pool = bytes(rnd.choices(alphabet, k=1 << 16))
        pieces, size = [], 0
        while size < 49 * 1024 * 1024:
            kind, at = rnd.random(), rnd.randrange(0, len(pool) - 998)
            if kind < 0.2:
                line = b""
            elif kind < 0.3:
                line = b"." + pool[at:at + rnd.randrange(0, 60)]
            else:
                line = pool[at:at + rnd.randrange(1, 998)]
            pieces.append(line)
            size += len(line) + 2
        pieces.append(b"the last line")
        body = b"\r\n".join(pieces)
        with relay.client() as c:
            self.assertEqual(c.sendmail("alice@corp.example", ["bob@ext.example"], head + body + b"\r\n"), {})
        row = relay.outbox()[0]
        self.assertEqual(row["subject"], "The big one")
        self.assertTrue(relay.file(row) == head + body, "the outbox copy differs from the mail as sent")
        mail = up.wait_for_mails(1, timeout=60)[0]
        received_head, received_body = mail.content.split(b"\r\n\r\n", 1)
        self.assertTrue(received_body.rstrip(b"\r\n") == body, "the upstream body differs from the mail as sent")
        self.assertIn(b"\r\nContent-Transfer-Encoding: 8bit", received_head)
        self.assertIn(b"\r\nSubject: The big one", received_head)

    # ---- recipients, addresses and the mail text ------------------------------------

    def test_each_recipient_on_its_own(self):
        up, relay = self.start()
        relay.add_answered_mail("<comma@outside.test>", "Doe, John <doe@outside.test>")
        refused = (554, b"5.0.0 Upstream delivery refused for 1 of 1 recipients")
        ok = (250, b"Message accepted for delivery")
        # RCPT TO arguments, extra header, outbox to_addr, upstream (envelope recipient, To), reply
        cases = [
            ("good", ["<bob@ext.example>"], b"", ["bob@ext.example"], [("bob@ext.example", "bob@ext.example")], ok),
            ("local name", ["<bob>"], b"", [], [], refused),
            ("empty", ["<>"], b"", [], [], refused),
            ("several mailboxes", ["<a@ext.example, b@ext.example>"], b"", [], [], refused),
            ("display name with comma", ["<%s>" % PLACEHOLDER], b"In-Reply-To: <comma@outside.test>\r\n",
             ["Doe, John <doe@outside.test>"], [("doe@outside.test", '"Doe, John" <doe@outside.test>')], ok),
            ("with comment", ["carol@ext.example (Carol)"], b"", ["carol@ext.example (Carol)"],
             [("carol@ext.example", "Carol <carol@ext.example>")], ok),
            ("a bad one between good ones: the others got it", ["<good1@ext.example>", "<bob>", "<good2@ext.example>"],
             b"", ["good1@ext.example", "good2@ext.example"],
             [("good1@ext.example", "good1@ext.example"), ("good2@ext.example", "good2@ext.example")], ok),
        ]
        rows_before = mails_before = 0
        with relay.client() as c:
            for name, rcpts, head, rows, sends, reply in cases:
                with self.subTest(name):
                    c.mail("alice@corp.example")
                    for r in rcpts:
                        self.assertEqual(c.docmd("RCPT TO:" + r), (250, b"OK"))
                    try:
                        got = c.data(head + b"Subject: s\r\n\r\nbody\r\n")
                    except smtplib.SMTPDataError as e:
                        got = (e.smtp_code, e.smtp_error)
                    self.assertEqual(got, reply)
                    self.assertEqual(c.noop()[0], 250)  # the session goes on
                    stored = relay.outbox()[rows_before:]
                    rows_before += len(stored)
                    self.assertEqual([r["to_addr"] for r in stored], rows)
                    mails = up.wait_for_mails(mails_before + len(sends))[mails_before:]
                    mails_before += len(sends)
                    self.assertEqual([(m.rcpt_tos[0], m.message["To"]) for m in mails], sends)
        self.assertEqual(len(up.received()), mails_before)
        self.assertEqual(relay.cv.stdout().count("SMTP relay recipient refused: "), 4)

    def test_display_name_8bit_text_and_folded_subject(self):
        up, relay = self.start(display_name="Acme (Support)")
        text = (b"Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n"
                b"Subject: Gr\xfc\xdfe and a subject\r\n that was folded\r\n\r\nK\xf6ln, sch\xf6n\r\n")
        with relay.client() as c:
            self.assertEqual(c.sendmail("alice@corp.example", ["bob@ext.example"], text), {})
        row = relay.outbox()[0]
        self.assertEqual(relay.file(row), text[:-2])
        self.assertEqual(row["subject"], "Gr\ufffd\ufffde and a subject that was folded")
        mail = up.wait_for_mails(1)[0]
        self.assertEqual(mail.message["From"], '"Acme (Support)" <no-reply@corp.example>')
        self.assertIn(b"\r\n\r\nK\xf6ln, sch\xf6n", mail.content)
        self.assertEqual(mail.message.get_content().rstrip("\r\n"), "K\xf6ln, sch\xf6n")
        self.assertEqual(str(mail.message["Subject"]).replace("\r\n", "").replace("\n", ""),
                         "Gr\xfc\xdfe and a subject that was folded")

    def test_a_mail_cut_off_is_never_delivered(self):
        up, relay = self.start()
        login = ("AUTH LOGIN %s %s\r\n" % (b64("alice"), b64("alice-pw"))).encode()
        with socket.create_connection(("127.0.0.1", relay.port), timeout=30) as s:
            f = s.makefile("rb")
            self.assertEqual(f.readline(), b"220 Corvane ESMTP Ready\r\n")
            s.sendall(login + b"MAIL FROM:<a@corp.example>\r\nRCPT TO:<bob@ext.example>\r\nDATA\r\n")
            self.assertEqual([f.readline() for _ in range(4)][-1], b"354 End data with <CR><LF>.<CR><LF>\r\n")
            s.sendall(b"Subject: half\r\n\r\nthe first lines\r\nand a part")
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(f.readline(), b"")  # no reply
        relay.cv.wait_for_log("SMTP client closed the connection before the end of the mail text")
        self.assertRegex(relay.cv.stdout(), r"WARN.*closed the connection before the end of the mail text")
        self.assertEqual(relay.outbox(), [])
        self.assertEqual(up.received(), [])

    # ---- the command table over a raw socket -------------------------------------

    def test_command_table_over_a_raw_socket(self):
        up, relay = self.start()

        def converse(data, replies):
            with socket.create_connection(("127.0.0.1", relay.port), timeout=30) as s:
                f = s.makefile("rb")
                self.assertEqual(f.readline(), b"220 Corvane ESMTP Ready\r\n")
                s.sendall(data)
                got = [f.readline().rstrip(b"\r\n").decode() for _ in replies]
                return got, f

        user, password = b64("alice"), b64("alice-pw")
        cases = [
            (b"ehlo x.example\r\nHELO\r\n", ["250-Corvane", "250-AUTH LOGIN", "250 OK"] * 2),
            (b"DATA\r\nRCPT TO:<a@b.example>\r\nDATA\r\n", ["503 Bad sequence of commands", "250 OK",
                                                           "503 Bad sequence of commands"]),
            (("AUTH LOGIN %s %s\r\n" % (user, password)).encode(), ["235 Authentication successful"]),
            (("AUTH LOGIN %s\r\n%s\r\n" % (user, password)).encode(),
             ["334 UGFzc3dvcmQ6", "235 Authentication successful"]),
            (("AUTH LOGIN\r\n%s\r\n%s\r\n" % (user, password)).encode(),
             ["334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 Authentication successful"]),
            (("AUTH LOGIN\r\n%s\r\n%s\r\n" % (user[:-1], password)).encode(),
             ["334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "535 Authentication credentials invalid"]),
            (b"NOOP\r\nNOOP\r\nRSET\r\nMAIL FROM:<x@y>\r\n", ["250 OK"] * 4),
            (b"STARTTLS\r\nAUTH PLAIN\r\nQUIT \r\n QUIT\r\nDATA now\r\n\r\n", ["502 Command not implemented"] * 6),
            (b"X" * 5000 + b"\r\nNOOP\r\n", ["500 5.5.2 Line too long", "250 OK"]),
            (b"quit\r\n", ["221 Bye"]),
        ]
        for data, replies in cases:
            with self.subTest(data[:40]):
                got, _ = converse(data, replies)
                self.assertEqual(got, replies)

        # Invalid UTF-8 ends the session without a reply and logs the reason.
        got, f = converse(b"NOOP\r\n\xff\xfe\r\nNOOP\r\n", ["250 OK"])
        self.assertEqual(got, ["250 OK"])
        self.assertEqual(f.readline(), b"")
        relay.cv.wait_for_log("SMTP session error: stream did not contain valid UTF-8")

    def test_connection_limit(self):
        with open(os.path.join(SOURCE_DIR, "src", "relay", "smtp_relay.hpp"), encoding="utf-8") as f:
            cap = int(re.search(r"kSmtpMaxConnections = (\d+);", f.read()).group(1))
        if not raise_open_file_limit(cap + 64):
            self.skipTest(f"this process may not open {cap + 64} files")
        up, relay = self.start()
        held = []
        try:
            for _ in range(cap):
                s = socket.create_connection(("127.0.0.1", relay.port), timeout=30)
                held.append(s)
                self.assertEqual(s.makefile("rb").readline(), b"220 Corvane ESMTP Ready\r\n")
            # None of them logged in: the newcomer is served and the oldest makes room.
            with socket.create_connection(("127.0.0.1", relay.port), timeout=30) as extra:
                self.assertEqual(extra.makefile("rb").readline(), b"220 Corvane ESMTP Ready\r\n")
                oldest = held[0].makefile("rb")
                self.assertEqual(oldest.readline(), b"421 4.3.2 Too many connections\r\n")
                self.assertEqual(oldest.readline(), b"")
        finally:
            for s in held:
                s.close()
        # Slots come back once the connections close.
        wait_until(lambda: self._greets(relay.port), 10, what="a free slot")

    @staticmethod
    def _greets(port):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            return s.makefile("rb").readline() == b"220 Corvane ESMTP Ready\r\n"


if __name__ == "__main__":
    unittest.main()
