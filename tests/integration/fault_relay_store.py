"""Faults of the outbox's shared transaction while employees relay mail at
the same time, against a real upstream server: a mail whose insert undoes
the whole transaction (a trigger's RAISE(ROLLBACK), standing in for an I/O
error or a full disk) and a COMMIT that fails (a deferred foreign key). Every
session gets an answer, one session's fault stays its own, and the replies
tell the truth: 250 for a mail kept and sent, 451 for one of which nothing
was kept or sent."""

import os
import smtplib
import sqlite3
import threading
import unittest

from fixtures.common import Corvane, WorkDir, test_config, wait_for_port, wait_until
from fixtures.smtp_recorder import SmtpRecorder
from fixtures.smtp_upstream import SmtpUpstream
from fixtures.tls import TestCA

UPSTREAM_USER = "office@corp.example"
UPSTREAM_PASSWORD = "upstream-pw"
STORED = (250, b"Message accepted for delivery")
NOT_STORED = (451, b"4.3.0 Mail could not be stored, try again later")
# The relay's database waits this long for a lock another process holds
# (the busy time-out is 5 s): the test releases its lock well before.
HOLD_LIMIT_S = 3.0


class Session:
    """One employee's connection, logged in, with the recipients of its mail named."""

    def __init__(self, port, recipients, subject):
        self.recipients = recipients
        self.subject = subject
        self.reply = None
        self.client = smtplib.SMTP("127.0.0.1", port, timeout=60)
        self.client.ehlo("client.example")
        self.client.login("alice", "alice-pw")
        self.client.mail("alice@corp.example")
        for r in recipients:
            self.client.rcpt(r)

    def send_text(self):
        text = f"From: alice@corp.example\r\nSubject: {self.subject}\r\n\r\nBody of {self.subject}.\r\n"
        try:
            self.reply = self.client.data(text.encode())
            self.client.noop()  # the session goes on after either answer
            self.client.quit()
        except (smtplib.SMTPException, OSError) as e:
            self.reply = repr(e)


class RelayCase(unittest.TestCase):
    """A Corvane relaying to the upstream of upstream(), with alice's account."""

    def upstream(self):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.dir = WorkDir("corvane-fault-store-")
        cls.ca = TestCA(cls.dir.join("ca"))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def setUp(self):
        self.up = self.upstream().start()
        self.addCleanup(self.up.stop)
        cfg = test_config(smtp={"host": "localhost", "port": self.up.port, "username": UPSTREAM_USER,
                                "password": UPSTREAM_PASSWORD, "from_address": "no-reply@corp.example",
                                "display_name": "Corvane Office"})
        self.cv = Corvane(cfg, env={"SSL_CERT_FILE": self.ca.ca_cert})
        self.addCleanup(self.cv.__exit__, None, None, None)
        self.cv.prepare()
        self.cv.db.add_employee("alice", "alice-pw", "Alice")
        self.port = cfg["smtp"]["relay_port"]
        self.cv.start()
        wait_for_port(self.port, proc=self.cv.proc)

    def outbox_files(self):
        out = []
        for root, _dirs, files in os.walk(os.path.join(self.cv.workdir, "emails", "outbox")):
            out += [os.path.relpath(os.path.join(root, f), self.cv.workdir) for f in files]
        return sorted(out)

    def hold_database(self):
        """Another process's write lock on the database: the relay's rows wait for it."""
        lock = sqlite3.connect(self.cv.db.path, timeout=10, isolation_level=None)
        lock.execute("BEGIN IMMEDIATE")
        self.addCleanup(lock.close)
        return lock

    def deliver_together(self, sessions, last=None):
        """Sends the sessions' texts while another process holds the
        database's write lock, so that their rows meet in few transactions;
        `last` sends once the others' copies are written."""
        lock = self.hold_database()
        released = False
        try:
            first = [s for s in sessions if s is not last]
            threads = [threading.Thread(target=s.send_text, daemon=True) for s in first]
            for t in threads:
                t.start()
            copies = sum(len(s.recipients) for s in first)
            wait_until(lambda: len(self.outbox_files()) >= copies, HOLD_LIMIT_S, what="the first copies written")
            if last is not None:
                threads.append(threading.Thread(target=last.send_text, daemon=True))
                threads[-1].start()
                wait_until(lambda: len(self.outbox_files()) >= copies + len(last.recipients), HOLD_LIMIT_S,
                           what="the last copies written")
            lock.execute("ROLLBACK")
            released = True
            for t in threads:
                t.join(60)
            self.assertFalse([t for t in threads if t.is_alive()], "a session got no answer")
        finally:
            if not released:
                lock.execute("ROLLBACK")


class OutboxBatchFaultTest(RelayCase):
    def upstream(self):
        return SmtpUpstream(self.ca, username=UPSTREAM_USER, password=UPSTREAM_PASSWORD)

    def check_truthful(self, sessions):
        """250: the mail is stored and sent to every recipient once; 451:
        no row, no file and no send of it. (The relay answers after its
        sends, so the upstream has them all by now.)"""
        rows = self.cv.db.query("SELECT to_addr, subject, file_path FROM outbox")
        for s in sessions:
            self.assertIn(s.reply, (STORED, NOT_STORED), s.subject)
            mine = sorted(r["to_addr"] for r in rows if r["subject"] == s.subject)
            self.assertEqual(mine, sorted(s.recipients) if s.reply == STORED else [], s.subject)
        self.assertEqual(self.outbox_files(), sorted(os.path.normpath(r["file_path"]) for r in rows))
        sent = sorted((m.message["Subject"], r) for m in self.up.received() for r in m.rcpt_tos)
        self.assertEqual(sent, sorted((r["subject"], r["to_addr"]) for r in rows))

    def test_a_mail_that_undoes_the_transaction_fails_alone(self):
        self.cv.db.execute("CREATE TRIGGER undo_all BEFORE INSERT ON outbox WHEN NEW.to_addr LIKE 'undo%' "
                           "BEGIN SELECT RAISE(ROLLBACK, 'transaction undone'); END")
        plans = [[f"to{k}@ext.example"] for k in range(9)]
        plans[2] = ["undo1@ext.example"]
        plans[5] = ["cc5@ext.example", "undo2@ext.example"]  # kept whole or not at all
        plans[7] = ["undo3@ext.example"]
        plans[8] = ["to8@ext.example", "cc8@ext.example"]
        sessions = [Session(self.port, p, f"Together {k}") for k, p in enumerate(plans)]
        self.deliver_together(sessions)
        for s in sessions:
            undone = any(r.startswith("undo") for r in s.recipients)
            self.assertEqual(s.reply, NOT_STORED if undone else STORED, s.subject)
        self.check_truthful(sessions)
        log = self.cv.stdout()
        self.assertEqual(log.count("SMTP relay could not store the mail: "), 3)
        self.assertIn("transaction undone", log)

    def test_a_failed_commit_is_answered_for_every_mail_of_its_batch(self):
        self.cv.db.execute("CREATE TABLE commit_check (employee_id INTEGER "
                           "REFERENCES employees(id) DEFERRABLE INITIALLY DEFERRED)")
        self.cv.db.execute("CREATE TRIGGER break_commit AFTER INSERT ON outbox WHEN NEW.to_addr = 'late@ext.example' "
                           "BEGIN INSERT INTO commit_check VALUES (-1); END")
        sessions = [Session(self.port, [f"to{k}@ext.example"], f"Batch {k}") for k in range(6)]
        late = Session(self.port, ["late@ext.example"], "Batch late")
        sessions.append(late)
        self.deliver_together(sessions, last=late)
        self.assertEqual(late.reply, NOT_STORED)
        # The rows waiting with it went into its transaction and failed with it.
        self.assertGreater(sum(s.reply == NOT_STORED for s in sessions), 1)
        self.check_truthful(sessions)

        # The database is whole again for the next mail.
        with smtplib.SMTP("127.0.0.1", self.port, timeout=60) as c:
            c.login("alice", "alice-pw")
            self.assertEqual(c.sendmail("alice@corp.example", ["after@ext.example"], b"Subject: After\r\n\r\nx\r\n"),
                             {})
        self.assertEqual(len(self.cv.db.query("SELECT id FROM outbox WHERE subject = 'After'")), 1)

    def test_a_report_that_cannot_be_stored_leaves_the_mail_accepted(self):
        # One recipient is refused upstream; the sender's report on it cannot be kept.
        self.up.rcpt_replies = {"gone@ext.example": "550 5.1.1 No such user"}
        self.cv.db.execute("CREATE TRIGGER no_report BEFORE INSERT ON inbox "
                           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
        s = Session(self.port, ["bob@ext.example", "gone@ext.example"], "Partly")
        s.send_text()
        self.assertEqual(s.reply, STORED)
        self.assertEqual([m.rcpt_tos for m in self.up.wait_for_mails(1)], [["bob@ext.example"]])
        self.cv.wait_for_log("SMTP relay could not store the delivery report: ")
        self.assertRegex(self.cv.stdout(), r"ERROR \d+: SMTP relay could not store the delivery report: .*disk is full")
        self.assertEqual(self.cv.db.query("SELECT id FROM inbox"), [])
        report_files = [f for _root, _dirs, files in os.walk(os.path.join(self.cv.workdir, "emails", "inbox"))
                        for f in files]
        self.assertEqual(report_files, [])
        self.assertEqual(len(self.cv.db.query("SELECT id FROM outbox WHERE subject = 'Partly'")), 2)


class UpstreamOverlapTest(RelayCase):
    """The upstream conversation runs while the copies are stored, up to the
    mail's last line; the terminating "." waits for their commit, and a store
    that fails closes the connection before it, so that nothing is delivered.
    The upstream records each conversation as it goes."""

    def upstream(self):
        return SmtpRecorder(self.ca)

    def mail_conversations(self):
        return [c for c in self.up.conversations() if any(cmd.upper().startswith("MAIL") for cmd in c.commands)]

    def send_while_held(self, session, until_text=True):
        """Sends the session's text while the database is held, until its
        text is upstream (or not at all); returns the text's marker line."""
        lock = self.hold_database()
        sender = threading.Thread(target=session.send_text, daemon=True)
        sender.start()
        marker = f"Body of {session.subject}.".encode()
        try:
            if until_text:
                self.up.wait_for(lambda convs: any(marker in c.text for c in convs), HOLD_LIMIT_S,
                                 what="the mail's text upstream while its copy waits")
                self.assertEqual([c.completed for c in self.mail_conversations()], [False],
                                 "the mail was completed before its copy was stored")
                self.assertIsNone(session.reply)
                self.assertEqual(self.cv.db.query("SELECT id FROM outbox"), [])
        finally:
            lock.execute("ROLLBACK")
        sender.join(60)
        self.assertFalse(sender.is_alive(), "the session got no answer")
        return marker

    def test_the_text_goes_while_the_copy_is_stored_and_the_dot_after_its_commit(self):
        s = Session(self.port, ["bob@ext.example"], "Overlap")
        marker = self.send_while_held(s)
        self.assertEqual(s.reply, STORED)
        [conv] = self.mail_conversations()
        self.assertTrue(conv.completed)
        self.assertIn(marker, conv.text)
        verbs = [c.split()[0].upper() for c in conv.commands]
        self.assertEqual(verbs[:2], ["EHLO", "AUTH"])
        self.assertEqual([v for v in verbs if v in ("MAIL", "RCPT", "DATA")], ["MAIL", "RCPT", "DATA"])
        self.assertEqual(len(self.cv.db.query("SELECT id FROM outbox WHERE subject = 'Overlap'")), 1)

    def test_the_reply_does_not_wait_for_the_upstream_quit(self):
        # The mail is delivered once the upstream has answered its dot: a
        # QUIT left unanswered (the server's time-out is a minute) holds
        # neither the reply nor the next mail.
        self.up.answer_quit = False
        for k in range(2):
            s = Session(self.port, ["bob@ext.example"], f"Quit {k}")
            sender = threading.Thread(target=s.send_text, daemon=True)
            sender.start()
            sender.join(20)
            self.assertEqual(s.reply, STORED)
        self.assertEqual([c.completed for c in self.mail_conversations()], [True, True])
        self.up.stop()  # ends the QUITs still waiting

    def test_a_failed_store_closes_the_upstream_connection_before_the_dot(self):
        self.cv.db.execute("CREATE TRIGGER undo_all BEFORE INSERT ON outbox WHEN NEW.to_addr LIKE 'undo%' "
                           "BEGIN SELECT RAISE(ROLLBACK, 'transaction undone'); END")
        # Held: the store fails once the text is upstream. Not held: it fails
        # while the conversation is anywhere before its end.
        for held in (True, False):
            with self.subTest(held=held):
                s = Session(self.port, ["undo@ext.example"], f"Undone {held}")
                self.send_while_held(s, until_text=held)
                self.assertEqual(s.reply, NOT_STORED)
                self.up.wait_for(lambda convs: all(c.ended for c in convs), 10, what="the upstream connection's end")
                for conv in self.up.conversations():
                    self.assertFalse(conv.completed, "a mail not stored was delivered")
                    self.assertNotIn(b"QUIT", conv.text)
                if held:
                    self.assertEqual([c.ended for c in self.mail_conversations()], ["closed"])
        self.assertEqual(self.cv.db.query("SELECT id FROM outbox"), [])
        self.assertEqual(self.outbox_files(), [])
        # The relay goes on: the next mail is completed.
        s = Session(self.port, ["bob@ext.example"], "After")
        s.send_text()
        self.assertEqual(s.reply, STORED)
        self.up.wait_for(lambda convs: any(c.completed for c in convs), 10, what="the next mail")


if __name__ == "__main__":
    unittest.main()
