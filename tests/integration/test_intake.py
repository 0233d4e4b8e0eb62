"""The mail intake against a real Dovecot: first sync, quiet cycles, new
mail, UIDVALIDITY changes, duplicates, batch boundaries, certificate checks,
the retry of a mail whose store or fetch failed (and of the mail fetched
ahead of it, each put back unseen upstream when it was), mails sharing a
Message-ID, Message-IDs with nothing between their brackets, a mail that is
gone by its full fetch, and lines before a mail's header."""

import json
import os
import re
import shutil
import tempfile
import time
import unittest

from fixtures.common import Corvane, WorkDir, test_config, wait_until, write_config
from fixtures.dovecot import Dovecot
from fixtures.faults import CountingProxy
from fixtures.tls import TestCA

USER = "office@corvane.test"
PASSWORD = 'pa"ss\\word'  # quoted-string escapes on the wire


def mail(n, message_id=True, subject=None, extra_headers="", body=None):
    headers = [f"From: Sender {n} <sender{n}@example.com>", f"To: {USER}",
               f"Subject: {subject or f'Mail number {n}'}"]
    if message_id:
        headers.append(f"Message-ID: <mail-{n}@example.com>")
    text = "\r\n".join(headers) + "\r\n" + extra_headers + "\r\n" + (body or f"Body of mail {n}.\r\n")
    return text.encode()


ATTACHED = (
    "From: \"Fred \\\"the\\\" Flint\" <fred@example.com>\r\n"
    f"To: {USER}\r\n"
    "Subject: =?UTF-8?Q?Rechnung_f=C3=BCr_Dezember?=\r\n"
    "Message-ID: <attached@example.com>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee attached.\r\n"
    "--b1\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=\"../invoice.pdf\"\r\n\r\nJVBERi0xLjQK\r\n"
    "--b1--\r\n").encode()


class IntakeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca_dir = tempfile.mkdtemp(prefix="corvane-intake-ca-")
        cls.ca = TestCA(cls.ca_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.ca_dir, ignore_errors=True)

    def setUp(self):
        self.dovecot = Dovecot(self.ca, users={USER: PASSWORD})
        self.dovecot.start()
        self.addCleanup(self.dovecot.__exit__, None, None, None)
        self.work = WorkDir()
        self.addCleanup(self.work.cleanup)
        self.corvane = None

    # ---- helpers ----------------------------------------------------------

    def start_corvane(self, poll_interval=1, trust=None, host="127.0.0.1", port=None, before_start=None):
        """Creates the database with one employee, then starts Corvane polling
        Dovecot; `before_start(cv)` may arrange more before that start."""
        cfg = test_config()
        cv = Corvane(cfg, workdir=self.work.path,
                     env={"SSL_CERT_FILE": trust or self.ca.ca_cert, "CORVANE_LOG": "info,Corvane::imap_poller=debug"})
        cv.prepare()  # the IMAP port is still unreachable here
        self.employee = cv.db.add_employee("ann", "secret")
        cfg["imap"].update({"host": host, "port": port or self.dovecot.imaps_port, "username": USER,
                            "password": PASSWORD, "poll_interval": poll_interval, "use_tls": False})
        write_config(self.work.path, cfg)
        os.remove(self.work.join("corvane.stdout"))
        if before_start:
            before_start(cv)
        cv.start()
        self.corvane = cv
        self.addCleanup(cv.__exit__, None, None, None)
        return cv

    def log(self):
        return self.corvane.stdout()

    def wait_log_count(self, text, count, timeout=20):
        wait_until(lambda: self.log().count(text) >= count, timeout, what=f"{count} x {text!r}\n{self.log()}")

    def state(self):
        with open(self.work.join("data", "imap_state.json"), "rb") as f:
            return f.read()

    def rows(self):
        return self.corvane.db.query("SELECT * FROM inbox ORDER BY id")

    def assert_files_are_those_of_rows(self):
        """Every file under emails/ is named by a row, and every row's file is there."""
        on_disk = set()
        for root, _dirs, names in os.walk(self.work.join("emails")):
            on_disk |= {os.path.normpath(os.path.relpath(os.path.join(root, n), self.work.path)) for n in names}
        named = [r["file_path"] for r in self.rows()] + \
            [r["file_path"] for r in self.corvane.db.query("SELECT file_path FROM attachments")]
        self.assertEqual(on_disk, {os.path.normpath(p) for p in named})

    def assert_state(self, uidvalidity, last_seen):
        self.assertEqual(self.state(),
                         f'{{\n  "uidvalidity": {uidvalidity},\n  "last_seen_uid": {last_seen}\n}}'.encode())

    # ---- tests ------------------------------------------------------------

    def test_first_sync_then_quiet_then_new_mail(self):
        raws = [mail(1), ATTACHED, mail(3)]
        for raw in raws:
            self.dovecot.append(USER, raw)
        self.dovecot.set_flags(USER, 3, ["\\Seen"])
        uidvalidity = self.dovecot.uidvalidity(USER)

        self.start_corvane()
        self.wait_log_count("Synced IMAP batch", 1)
        log = self.log()
        self.assertRegex(log, rf"WARN \d+: UIDVALIDITY changed, resetting last_seen_uid previous=0 current={uidvalidity}")
        self.assertIn("Synced IMAP batch start=1 end=3 last_seen=3", log)
        self.assertNotIn("ERROR", log)
        self.assert_state(uidvalidity, 3)

        rows = self.rows()
        self.assertEqual([r["message_id"] for r in rows],
                         ["<mail-1@example.com>", "<attached@example.com>", "<mail-3@example.com>"])
        # Read is what the envelope showed before the intake fetched the mail
        # (the full fetch, RFC822, sets \Seen itself).
        self.assertEqual([r["is_read"] for r in rows], [0, 0, 1])
        self.assertEqual([r["pop3_uid"] for r in rows], [1, 2, 3])
        self.assertEqual({r["employee_id"] for r in rows}, {self.employee})
        second = rows[1]
        self.assertEqual(second["from_addr"], '"Fred \\"the\\" Flint" <fred@example.com>')
        self.assertEqual(second["subject"], "Rechnung für Dezember")
        for row, raw in zip(rows, raws):
            self.assertRegex(row["file_path"], r"^\./emails/inbox/\d{4}-\d{2}/\d{13}_\d{4}\.eml$")
            with open(self.work.join(row["file_path"]), "rb") as f:
                self.assertEqual(f.read(), raw.replace(b"\n", b"\r\n").replace(b"\r\r\n", b"\r\n"))
        att = self.corvane.db.query("SELECT * FROM attachments")
        self.assertEqual(len(att), 1)
        self.assertEqual((att[0]["mail_type"], att[0]["mail_id"], att[0]["filename"], att[0]["content_type"],
                          att[0]["file_size"]), ("inbox", second["id"], "../invoice.pdf", "application/pdf", 9))
        self.assertRegex(att[0]["file_path"], r"^\./emails/attachments/\d{4}-\d{2}/\d{13}_\d{4}_invoice\.pdf$")
        with open(self.work.join(att[0]["file_path"]), "rb") as f:
            self.assertEqual(f.read(), b"%PDF-1.4\n")
        self.assertEqual(self.dovecot.flags(USER), {1: {"\\Seen"}, 2: {"\\Seen"}, 3: {"\\Seen"}})

        # Quiet cycles write nothing.
        self.wait_log_count("No new mails to sync", 1)
        self.assertIn("No new mails to sync last_seen=3 highest=3", self.log())
        self.assertEqual(len(self.rows()), 3)

        # New mail arrives.
        self.dovecot.append(USER, mail(4, message_id=False))
        self.wait_log_count("Synced IMAP batch", 2)
        self.assertIn("Synced IMAP batch start=4 end=4 last_seen=4", self.log())
        self.assert_state(uidvalidity, 4)
        rows = self.rows()
        self.assertEqual(len(rows), 4)
        self.assertRegex(rows[3]["message_id"], r"^<generated-\d{13}-\d{6}@delvora>$")
        self.assertEqual(rows[3]["pop3_uid"], 4)

    def test_unread_upstream_is_stored_unread_and_counts_for_the_least_loaded(self):
        self.dovecot.append(USER, mail(1))
        self.dovecot.append(USER, mail(2), flags=("\\Seen",))
        self.start_corvane()
        bob = self.corvane.db.add_employee("bob", "secret")
        self.wait_log_count("Synced IMAP batch", 1)
        rows = self.rows()
        self.assertEqual([(r["message_id"], r["is_read"]) for r in rows],
                         [("<mail-1@example.com>", 0), ("<mail-2@example.com>", 1)])
        self.assertEqual(self.dovecot.flags(USER), {1: {"\\Seen"}, 2: {"\\Seen"}})
        first = rows[0]["employee_id"]
        other = ({self.employee, bob} - {first}).pop()

        # The unread mail weighs on its employee, the read one on nobody.
        for n in (3, 4):
            self.dovecot.append(USER, mail(n))
        self.wait_log_count("Synced IMAP batch", 2)
        rows = self.rows()
        self.assertEqual([r["is_read"] for r in rows], [0, 1, 0, 0])
        self.assertEqual(rows[2]["employee_id"], other)
        unread = [sum(1 for r in rows if r["employee_id"] == e and not r["is_read"]) for e in (self.employee, bob)]
        self.assertEqual(sorted(unread), [1, 2])

    def test_one_connection_per_range(self):
        # Two ranges; in the second a mail stored before under another UID
        # (only marked seen) and a mail without Message-ID.
        self.dovecot.append(USER, mail(1))
        self.dovecot.append(USER, mail(2))
        self.dovecot.doveadm("mailbox", "update", "-u", USER, "--min-next-uid", "600", "INBOX")
        self.dovecot.append(USER, mail(1, subject="Sent again"))
        self.dovecot.append(USER, mail(4, message_id=False))
        logins = lambda: self.dovecot.log_text().count("imap-login: Info: Login: user=<")  # noqa: E731
        before = logins()
        self.start_corvane(poll_interval=3600)
        self.wait_log_count("Synced IMAP batch", 2)
        self.assertEqual(self.corvane.stop(), 0)
        # The status query, then one log-in for each range.
        self.assertEqual(logins() - before, 3, self.dovecot.log_text()[-3000:])
        self.assertIn("Synced IMAP batch start=501 end=601 last_seen=601", self.log())
        self.assertEqual([r["message_id"][:12] for r in self.rows()],
                         ["<mail-1@exam", "<mail-2@exam", "<generated-1"])
        self.assertEqual(set(map(frozenset, self.dovecot.flags(USER).values())), {frozenset({"\\Seen"})})

    def test_uidvalidity_is_checked_at_the_select_of_each_range(self):
        # The mailbox is renumbered between the status query and the range's
        # SELECT: the range must not take mail under the old UIDVALIDITY
        # (the mail without Message-ID would then be stored twice).
        self.dovecot.append(USER, mail(1))
        self.dovecot.append(USER, mail(2, message_id=False))
        first = self.dovecot.uidvalidity(USER)

        def renumber(n):
            if n == 2:
                self.dovecot.set_uidvalidity(USER, 4242)

        with CountingProxy(self.dovecot.imaps_port, renumber) as proxy:
            self.start_corvane(port=proxy.port)
            self.wait_log_count("Synced IMAP batch", 1)
            self.assertEqual(self.corvane.stop(), 0)
        log = self.log()
        self.assertRegex(log, rf"ERROR \d+: IMAP incremental sync failed: SELECT failed: the UIDVALIDITY of INBOX "
                              rf"changed from {first} to 4242")
        self.assertIn("UIDVALIDITY changed, resetting last_seen_uid previous=0 current=4242", log)
        self.assertEqual([r["subject"] for r in self.rows()], ["Mail number 1", "Mail number 2"])
        self.assert_state(4242, 2)

    def test_uidvalidity_change_walks_the_mailbox_again(self):
        self.dovecot.append(USER, mail(1))
        self.dovecot.append(USER, mail(2, message_id=False))
        self.start_corvane()
        self.wait_log_count("Synced IMAP batch", 1)
        self.assertEqual(len(self.rows()), 2)
        first_generated = self.rows()[1]["message_id"]

        # The stored mail with a Message-ID is unseen again upstream: it is only marked seen.
        self.dovecot.set_flags(USER, 1, [])
        self.dovecot.set_uidvalidity(USER, 4242)
        self.wait_log_count("Synced IMAP batch", 2)
        log = self.log()
        self.assertIn(f"UIDVALIDITY changed, resetting last_seen_uid previous={self.dovecot_first_uidvalidity()}"
                      " current=4242", log)
        self.assert_state(4242, 2)
        rows = self.rows()
        self.assertEqual(len(rows), 3)  # mail 2 once more, under a new generated id
        self.assertEqual(rows[0]["message_id"], "<mail-1@example.com>")
        self.assertNotEqual(rows[2]["message_id"], first_generated)
        self.assertRegex(rows[2]["message_id"], r"^<generated-")
        self.assertEqual(self.dovecot.flags(USER), {1: {"\\Seen"}, 2: {"\\Seen"}})
        self.assertRegex(log, r"INFO .*Mail 1 skipped: its Message-ID <mail-1@example.com> is stored already")

    def dovecot_first_uidvalidity(self):
        m = re.search(r"previous=0 current=(\d+)", self.log())
        return int(m.group(1))

    def test_batches_are_ranges_of_uid_numbers(self):
        self.dovecot.append(USER, mail(1))
        self.dovecot.doveadm("mailbox", "update", "-u", USER, "--min-next-uid", "1000", "INBOX")
        self.dovecot.append(USER, mail(2))
        self.dovecot.append(USER, mail(3))
        self.assertEqual(sorted(self.dovecot.flags(USER)), [1, 1000, 1001])
        self.start_corvane()
        self.wait_log_count("Synced IMAP batch", 3)
        log = self.log()
        self.assertIn("Synced IMAP batch start=1 end=500 last_seen=1", log)
        self.assertIn("Synced IMAP batch start=501 end=1000 last_seen=1000", log)
        self.assertIn("Synced IMAP batch start=1001 end=1001 last_seen=1001", log)
        self.assertEqual(len(self.rows()), 3)

    def test_certificate_that_does_not_verify(self):
        self.dovecot.append(USER, mail(1))
        other = self.ca.other_ca()
        self.start_corvane(trust=other.ca_cert)
        self.wait_log_count("IMAP fetch failed:", 1)
        log = self.log()
        self.assertRegex(log, r"ERROR \d+: IMAP incremental sync failed: .*certificate verify failed")
        self.assertRegex(log, r"ERROR \d+: IMAP fetch failed: .*certificate verify failed")
        self.assertEqual(self.rows(), [])
        self.assertFalse(os.path.exists(self.work.join("data", "imap_state.json")))
        self.assertEqual(self.dovecot.flags(USER), {1: set()})

    def test_host_name_is_checked(self):
        # The certificate names localhost and 127.0.0.1; localhost passes.
        self.dovecot.append(USER, mail(1))
        self.start_corvane(host="localhost")
        self.wait_log_count("Synced IMAP batch", 1)
        self.assertEqual(len(self.rows()), 1)

    def test_mail_whose_store_fails_is_stored_by_a_later_cycle(self):
        for n in (1, 2):
            self.dovecot.append(USER, mail(n))
        # A file where the mail folder belongs makes every store fail.
        with open(self.work.join("emails"), "w") as f:
            f.write("in the way")
        # Every cycle fetches mail 1, and mail 2 ahead, and puts their flags
        # back; a period of 2 s keeps the next cycle clear of the flag check below.
        self.start_corvane(poll_interval=2)
        self.wait_log_count("IMAP fetch failed:", 1)
        log = self.log()
        self.assertRegex(log, r"ERROR \d+: Failed to store mail 1: ")
        self.assertRegex(log, r"ERROR \d+: IMAP incremental sync failed: Failed to store mail 1: ")
        self.assertNotIn("Failed to store mail 2", log)
        uidvalidity = self.dovecot.uidvalidity(USER)
        self.assert_state(uidvalidity, 0)
        self.assertEqual(self.rows(), [])
        self.assertEqual(self.dovecot.flags(USER), {1: set(), 2: set()})

        os.remove(self.work.join("emails"))
        self.wait_log_count("Synced IMAP batch", 1)
        self.assertIn("Synced IMAP batch start=1 end=2 last_seen=2", self.log())
        rows = self.rows()
        self.assertEqual([r["message_id"] for r in rows], ["<mail-1@example.com>", "<mail-2@example.com>"])
        self.assert_state(uidvalidity, 2)

    def test_failed_mail_leaves_itself_and_the_one_fetched_ahead_as_they_were(self):
        # While the rows of a mail commit, the next one is already fetched
        # (not a peek: that sets its \Seen upstream) and its files written.
        # When a store fails, at its files, its rows or its commit, or a fetch
        # breaks off part-way, the batch stops before that mail: every file
        # whose rows did not commit is gone, the mail and the one after it are
        # put back as their envelopes showed them, and the next cycle stores
        # each mail once. One cycle per start, so nothing runs while the flags
        # are read.
        blocker = os.path.join("emails", "attachments")
        proxy = CountingProxy(self.dovecot.imaps_port).start()
        self.addCleanup(proxy.close)
        # An epilogue after its last boundary makes it large enough to cut its fetch in the middle.
        attached = ATTACHED + (b"e" * 76 + b"\r\n") * 8000

        def block_attachments(cv):
            # A file where the attachment folder belongs: only the mail with an attachment fails.
            os.makedirs(self.work.join("emails"), exist_ok=True)
            with open(self.work.join(blocker), "w") as f:
                f.write("in the way")

        def refuse_rows(cv):
            # The database refuses the row of the mail with an attachment
            # while the mail after it is prepared.
            cv.db.execute("CREATE TRIGGER refuse_attached BEFORE INSERT ON inbox "
                          "WHEN NEW.message_id = '<attached@example.com>' BEGIN SELECT RAISE(ABORT, 'refused'); END")

        def refuse_commit(cv):
            # Its rows go in, but a deferred foreign key that nothing satisfies fails their COMMIT.
            cv.db.execute("CREATE TABLE refused (employee_id INTEGER REFERENCES employees(id) "
                          "DEFERRABLE INITIALLY DEFERRED)")
            cv.db.execute("CREATE TRIGGER refuse_attached AFTER INSERT ON inbox "
                          "WHEN NEW.message_id = '<attached@example.com>' BEGIN INSERT INTO refused VALUES (-1); END")

        def cut_fetch(cv):
            # The connection closes in the middle of the answer to its fetch.
            proxy.cut_after = 65536

        drop_trigger = lambda cv: cv.db.execute("DROP TRIGGER refuse_attached")  # noqa: E731
        faults = {
            "files": (block_attachments, lambda cv: os.remove(self.work.join(blocker)), "store mail {}: "),
            "rows": (refuse_rows, drop_trigger, "store mail {}: .*refused"),
            "commit": (refuse_commit, drop_trigger, "store mail {}: .*FOREIGN KEY constraint failed"),
            "fetch": (cut_fetch, lambda cv: None, "fetch full mail {}: "),
        }
        # The flags of the failing mail and the one after it, before the intake.
        for (fault, (arrange, clear, error)), flags in [(f, n) for f in faults.items() for n in ((), ("\\Seen",))]:
            with self.subTest(fault=fault, flags=flags):
                self.dovecot.expunge_all(USER)
                self.work = WorkDir()
                self.addCleanup(self.work.cleanup)
                uids = [self.dovecot.append(USER, mail(1)), self.dovecot.append(USER, attached, flags=flags),
                        self.dovecot.append(USER, mail(3), flags=flags)]
                uidvalidity = self.dovecot.uidvalidity(USER)
                cv = self.start_corvane(poll_interval=3600, port=proxy.port, before_start=arrange)
                self.wait_log_count("IMAP fetch failed:", 1)
                self.assertEqual(cv.stop(), 0)
                clear(cv)
                log = self.log()
                self.assertRegex(log, r"ERROR \d+: Failed to " + error.format(uids[1]))
                self.assertNotIn("Failed to take the seen flag off", log)
                self.assertEqual([r["message_id"] for r in self.rows()], ["<mail-1@example.com>"])
                self.assert_files_are_those_of_rows()
                self.assert_state(uidvalidity, uids[0])
                self.assertEqual(self.dovecot.flags(USER),
                                 {uids[0]: {"\\Seen"}, uids[1]: set(flags), uids[2]: set(flags)})

                cv.start()
                self.wait_log_count("Synced IMAP batch", 1)
                self.assertEqual(cv.stop(), 0)
                log = self.log()
                self.assertIn(f"Synced IMAP batch start={uids[0] + 1} end={uids[2]} last_seen={uids[2]}", log)
                self.assertEqual(log.count("Stored mail from"), 3)
                self.assertEqual([(r["message_id"], r["is_read"]) for r in self.rows()],
                                 [("<mail-1@example.com>", 0), ("<attached@example.com>", int(bool(flags))),
                                  ("<mail-3@example.com>", int(bool(flags)))])
                self.assert_files_are_those_of_rows()
                self.assert_state(uidvalidity, uids[2])
                self.assertEqual(self.dovecot.flags(USER), {uid: {"\\Seen"} for uid in uids})

    def test_mails_sharing_a_message_id_are_stored_once(self):
        # The second is fetched while the first is stored; the duplicate
        # check after that store drops it, and it is only marked seen.
        uids = [self.dovecot.append(USER, mail(1)), self.dovecot.append(USER, mail(1, subject="Sent again")),
                self.dovecot.append(USER, mail(3))]
        self.start_corvane()
        self.wait_log_count("Synced IMAP batch", 1)
        log = self.log()
        self.assertNotIn("ERROR", log)
        self.assertEqual(log.count("Stored mail from"), 2)
        self.assertEqual([(r["message_id"], r["subject"]) for r in self.rows()],
                         [("<mail-1@example.com>", "Mail number 1"), ("<mail-3@example.com>", "Mail number 3")])
        self.assertEqual(self.dovecot.flags(USER), {uid: {"\\Seen"} for uid in uids})
        self.assertRegex(log, rf"INFO .*Mail {uids[1]} skipped: its Message-ID <mail-1@example.com> is stored already")

    def test_message_ids_with_nothing_between_the_brackets_are_generated(self):
        # Each is a mail of its own, stored under an id of its own.
        headers = ["Message-ID: <>", "Message-ID: <>", "Message-ID: < >", "Message-ID:   <  >  "]
        uids = [self.dovecot.append(USER, mail(n, message_id=False, extra_headers=h + "\r\n"))
                for n, h in enumerate(headers, 1)]
        self.start_corvane()
        self.wait_log_count("Synced IMAP batch", 1)
        self.assertNotIn("ERROR", self.log())
        rows = self.rows()
        self.assertEqual([r["subject"] for r in rows], [f"Mail number {n}" for n in range(1, len(headers) + 1)])
        for row in rows:
            self.assertRegex(row["message_id"], r"^<generated-\d+-\d+@delvora>$")
        self.assertEqual(len({r["message_id"] for r in rows}), len(rows))
        self.assertEqual(self.dovecot.flags(USER), {uid: {"\\Seen"} for uid in uids})

    def test_mail_gone_before_its_full_fetch_is_passed_over(self):
        count = 150
        self.dovecot.append_many(USER, [mail(n) for n in range(1, count + 1)])
        self.start_corvane()
        # The batch's envelopes are fetched before the first store; the last
        # mail goes away while the ones before it are stored.
        self.wait_log_count("Stored mail from", 1)
        self.dovecot.doveadm("expunge", "-u", USER, "mailbox", "INBOX", "uid", str(count))
        self.wait_log_count("Synced IMAP batch", 1, timeout=60)
        log = self.log()
        self.assertRegex(log, rf"WARN \d+: Mail {count} returned no message text \(gone upstream\); nothing stored")
        self.assertIn(f"Synced IMAP batch start=1 end={count} last_seen={count}", log)
        self.assertNotIn("ERROR", log)
        rows = self.rows()
        self.assertEqual([r["message_id"] for r in rows], [f"<mail-{n}@example.com>" for n in range(1, count)])
        for row in rows:
            self.assertGreater(os.path.getsize(self.work.join(row["file_path"])), 0)
        self.assert_state(self.dovecot.uidvalidity(USER), count)

    def test_lines_before_the_header(self):
        # The header values are the ones Dovecot's ENVELOPE shows, so the
        # envelope check recognises the mail when the mailbox is walked again.
        raw = (b"This line is no header\r\nnor is this one\r\n"
               b"From: Early <early@example.com>\r\nTo: office@corvane.test\r\nSubject: Below a stray line\r\n"
               b"Message-ID: <stray@example.com>\r\n\r\nBody.\r\n")
        self.dovecot.append(USER, raw)
        self.start_corvane()
        self.wait_log_count("Synced IMAP batch", 1)
        rows = self.rows()
        self.assertEqual([(r["from_addr"], r["to_addr"], r["subject"], r["message_id"]) for r in rows],
                         [("Early <early@example.com>", USER, "Below a stray line", "<stray@example.com>")])
        with open(self.work.join(rows[0]["file_path"]), "rb") as f:
            self.assertEqual(f.read(), raw)
        self.dovecot.set_uidvalidity(USER, 4343)
        self.wait_log_count("Synced IMAP batch", 2)
        self.assertEqual(len(self.rows()), 1)


if __name__ == "__main__":
    unittest.main()
