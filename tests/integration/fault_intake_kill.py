"""kill -9 of Corvane at random moments while it takes in 1,000 mails from a
real Dovecot, restarted after each kill until the intake is complete: every
mail ends up in `inbox` exactly once with a whole file and all its
attachment rows and files (a forwarded mail byte for byte), the IMAP state
file parses after every kill, no torn file is ever named by a row, and a
kill leaves at most two mails' files that no row names (the one whose rows
were committing and the next, prepared meanwhile). Mails without
Message-ID: none lost, at most one extra copy per kill."""

import base64
import json
import os
import random
import time
import unittest

from fixtures.faults import IntakeFaultCase, inbox_rows_now, kill_hard, wait_for

USER = IntakeFaultCase.USER
PASSWORD = IntakeFaultCase.PASSWORD
SEED = int(os.environ.get("FAULT_SEED", "20261215"))
MAIL_COUNT = int(os.environ.get("FAULT_MAIL_COUNT", "1000"))
KILLS = 12
DEADLINE_S = 170
# Mails without Message-ID: stored again after a kill between their row and
# the state write (nothing can recognise them), so they are checked apart.
NO_ID = {7, MAIL_COUNT // 2, MAIL_COUNT - 3}
# Mails with attachments: every 40th and the ones without Message-ID.
BINARY = b"ABCDEFGHIJKLMNOPQRSTUVWXYZ" * 40
PAYLOAD = base64.encodebytes(BINARY).decode().strip().replace("\n", "\r\n")
INNER = b"From: Inner <inner@example.com>\r\nSubject: Forwarded\r\n\r\nForwarded text.\r\n"


def has_attachments(n):
    return n % 40 == 0 or n in NO_ID


def attachments_of(n):
    """(file name, content) of each attachment of mail n, in order."""
    if not has_attachments(n):
        return []
    return [(f"part-{n}.bin", BINARY), ("fwd.eml", INNER)]


def make_mail(n, rng):
    headers = [f"From: Sender {n} <sender{n}@example.com>", f"To: {USER}", f"Subject: Fault mail {n}"]
    if n not in NO_ID:
        headers.append(f"Message-ID: <fault-{n}@example.com>")
    # Mostly small mails, some large enough that a kill can land inside a write.
    size = rng.choice([200, 800, 3000, 3000, 20000, 120000])
    line = f"Line of mail {n} ".ljust(76, "x")
    body_lines = [line] * max(1, size // 78)
    if has_attachments(n):
        headers += ["MIME-Version: 1.0", 'Content-Type: multipart/mixed; boundary="b"']
        body = ("--b\r\nContent-Type: text/plain\r\n\r\n" + "\r\n".join(body_lines) + "\r\n"
                "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                f"Content-Disposition: attachment; filename=\"part-{n}.bin\"\r\n\r\n{PAYLOAD}\r\n"
                "--b\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=fwd.eml\r\n\r\n"
                + INNER.decode() + "\r\n--b--\r\n")
    else:
        body = "\r\n".join(body_lines) + "\r\n"
    return ("\r\n".join(headers) + "\r\n\r\n" + body).encode()


def stop_when_running(cv):
    """Ctrl+C once this run handles it (the log holds earlier runs' lines too)."""
    wait_for(lambda: "Corvane is running" in cv.stdout().rsplit("Corvane starting...", 1)[-1], 15)
    code = cv.stop()
    assert code == 0, f"corvane ended with {code}"


class IntakeKillTest(IntakeFaultCase):
    def state(self):
        """The state file as Corvane would read it, or None when it is missing."""
        path = self.work.join("data", "imap_state.json")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            text = f.read()
        try:
            doc = json.loads(text)
        except ValueError as e:
            self.fail(f"state file does not parse ({e}): {text!r}")
        self.assertEqual(set(doc), {"uidvalidity", "last_seen_uid"}, text)
        return doc

    def kill_and_read_state(self, cv, last_seen):
        """kill -9, then the state file, which never goes back behind
        `last_seen`. Returns (the state or None, its last seen UID)."""
        kill_hard(cv.proc)
        st = self.state()
        if st is None:
            return None, last_seen
        self.assertGreaterEqual(st["last_seen_uid"], last_seen, "the state went backwards")
        return st, st["last_seen_uid"]

    def run_to_the_end(self, cv, done, timeout, what):
        """A last start when the last kill left none running, until done()."""
        if cv.proc.poll() is not None:
            cv.start()
        self.assertTrue(wait_for(done, max(1.0, timeout), 0.2), f"{what}; state {self.state()}")
        stop_when_running(cv)

    def check_store(self, cv, raws, last_seen):
        """Every row names a whole file and has all its attachment rows, each
        naming its whole file; every mail with a Message-ID up to `last_seen`
        is stored exactly once. Returns the rows."""
        rows = cv.db.query("SELECT id, message_id, subject, file_path FROM inbox")
        by_id = {}
        attached = {}
        for att in cv.db.query("SELECT mail_id, filename, file_path, file_size FROM attachments ORDER BY id"):
            attached.setdefault(att["mail_id"], []).append(att)
        for row in rows:
            by_id.setdefault(row["message_id"], []).append(row)
            with open(self.work.join(row["file_path"]), "rb") as f:
                content = f.read()
            n = int(row["subject"].rsplit(" ", 1)[1])
            self.assertEqual(content, raws[n], f"file of row {row['id']} ({row['file_path']}) is not the mail")
            att = attached.get(row["id"], [])
            self.assertEqual([a["filename"] for a in att], [name for name, _ in attachments_of(n)], f"mail {n}")
            for a, (_name, expected) in zip(att, attachments_of(n)):
                with open(self.work.join(a["file_path"]), "rb") as f:
                    self.assertEqual(f.read(), expected, a["file_path"])
                self.assertEqual(a["file_size"], len(expected))
        for n in raws:
            if n in NO_ID or n > last_seen:
                continue
            self.assertEqual(len(by_id.get(f"<fault-{n}@example.com>", [])), 1, f"mail {n}")
        return rows

    def test_kills_during_intake_lose_and_duplicate_nothing(self):
        rng = random.Random(SEED)
        raws = {n: make_mail(n, rng) for n in range(1, MAIL_COUNT + 1)}
        uids = self.dovecot.append_many(USER, [raws[n] for n in sorted(raws)])
        self.assertEqual(uids, list(range(1, MAIL_COUNT + 1)))
        uidvalidity = self.dovecot.uidvalidity(USER)

        cv = self.polling_corvane()

        def done():
            st = self.state()
            return st is not None and st["last_seen_uid"] == MAIL_COUNT

        deadline = time.monotonic() + DEADLINE_S
        last_seen = 0
        kills = 0
        landed = []  # rows stored when each kill struck
        for k in range(KILLS):
            cv.start()
            if k < KILLS // 4:
                # The first kills hit the start-up and the first IMAP jobs.
                wait_for(done, rng.uniform(0.05, 0.6))
            else:
                # The others the stores and the state writes: once this run has
                # stored a mail, within a moment, so that however fast the
                # intake is, most kills strike before it ends.
                before = max(landed, default=0)
                wait_for(lambda: done() or inbox_rows_now(cv.db.path) > before, 30, 0.005)
                time.sleep(rng.uniform(0, 0.25))
            if done():
                break
            st, last_seen = self.kill_and_read_state(cv, last_seen)
            kills += 1
            if st is not None:
                self.assertEqual(st["uidvalidity"], uidvalidity)
            landed.append(len(self.check_store(cv, raws, last_seen)))
            self.assertLess(time.monotonic(), deadline, f"intake not complete after {kills} kills")

        self.run_to_the_end(cv, done, deadline - time.monotonic(),
                            f"intake not complete in time\n{cv.stdout()[-3000:]}")
        # Kills that struck before the first store or after the last are no test.
        self.assertGreaterEqual(len([n for n in landed if 0 < n < MAIL_COUNT]), KILLS // 2,
                                f"kills landed at {landed}")

        rows = self.check_store(cv, raws, MAIL_COUNT)
        ids = [r["message_id"] for r in rows]
        with_id = [i for i in ids if not i.startswith("<generated-")]
        self.assertEqual(sorted(with_id), sorted(f"<fault-{n}@example.com>" for n in raws if n not in NO_ID))
        # A mail without Message-ID is in the inbox at least once, each copy whole.
        for n in NO_ID:
            copies = [r for r in rows if r["subject"] == f"Fault mail {n}"]
            self.assertGreaterEqual(len(copies), 1, f"mail {n} without Message-ID")
            self.assertTrue(all(r["message_id"].startswith("<generated-") for r in copies))
        self.assertEqual(len(set(r["file_path"] for r in rows)), len(rows))
        self.assertEqual(cv.db.query("PRAGMA integrity_check"), [{"integrity_check": "ok"}])

        # Files no row names: what a kill between the files and the rows'
        # commit left, at most two mails' files per kill (the next mail's are
        # written while the rows of the one before commit), each file whole
        # (the writes are atomic). They stay: no start deletes mail files.
        named = {os.path.normpath(self.work.join(r["file_path"])) for r in rows}
        named |= {os.path.normpath(self.work.join(a["file_path"]))
                  for a in cv.db.query("SELECT file_path FROM attachments")}
        whole = set(raws.values()) | {content for n in raws for _name, content in attachments_of(n)}
        stray = {"inbox": [], "attachments": []}
        for kind, found in stray.items():
            for root, _dirs, files in os.walk(self.work.join("emails", kind)):
                for name in files:
                    path = os.path.normpath(os.path.join(root, name))
                    if path in named:
                        continue
                    found.append(name)
                    if ".tmp" in name:
                        continue  # a temporary file cut by a kill; never named by a row
                    with open(path, "rb") as f:
                        self.assertIn(f.read(), whole, f"stray file {name} is torn")
        self.assertLessEqual(len(stray["inbox"]), 2 * kills, f"stray files {stray}")
        self.assertLessEqual(len(stray["attachments"]), 2 * len(stray["inbox"]), f"stray files {stray}")
        state_dir = os.listdir(self.work.join("data"))
        self.assertFalse([n for n in state_dir if ".tmp" in n], f"temporary files left in data/: {state_dir}")
        print(f"\n{kills} kills, rows at each kill {landed}, stray files {stray}", flush=True)

    def test_kills_during_an_intake_of_mails_without_message_id(self):
        """Nothing can recognise such a mail once stored, so only the state
        file keeps it from being stored again: it moves past each mail as it
        is stored. A kill between a store's commit and that write stores the
        one mail again; no other mail is stored twice, none is lost."""
        count, kills_wanted = 200, 5
        rng = random.Random(SEED + 2)
        raws = {}
        for n in range(1, count + 1):
            raw = make_mail(n, rng)
            raws[n] = raw.replace(f"Message-ID: <fault-{n}@example.com>\r\n".encode(), b"")
        self.dovecot.append_many(USER, [raws[n] for n in sorted(raws)])
        cv = self.polling_corvane()

        def stored():
            return cv.db.query("SELECT subject FROM inbox")

        def done():
            st = self.state()
            return st is not None and st["last_seen_uid"] == count

        deadline = time.monotonic() + DEADLINE_S
        # Kill once the intake has stored this many mails (and a moment more):
        # each kill lands inside the intake, at a random point of a mail's work.
        targets = sorted(rng.sample(range(5, count - 5), kills_wanted))
        last_seen, kills = 0, 0
        for target in targets:
            cv.start()
            wait_for(lambda: inbox_rows_now(cv.db.path) >= target or done(), 30, 0.005)
            time.sleep(rng.uniform(0, 0.02))
            if done():
                break
            st, last_seen = self.kill_and_read_state(cv, last_seen)
            kills += 1
            # Every mail the state has moved past is stored.
            subjects = {r["subject"] for r in stored()}
            missing = [n for n in range(1, last_seen + 1) if f"Fault mail {n}" not in subjects]
            self.assertEqual(missing, [], f"after kill {kills} (state {st})")
            self.assertLess(time.monotonic(), deadline, f"intake not complete after {kills} kills")
        self.run_to_the_end(cv, done, deadline - time.monotonic(), "intake not complete in time")
        self.assertGreaterEqual(kills, kills_wanted - 1, "the kills did not land inside the intake")

        copies = {}
        for row in cv.db.query("SELECT subject, file_path FROM inbox"):
            n = int(row["subject"].rsplit(" ", 1)[1])
            copies[n] = copies.get(n, 0) + 1
            with open(self.work.join(row["file_path"]), "rb") as f:
                self.assertEqual(f.read(), raws[n])
        self.assertEqual(sorted(copies), list(range(1, count + 1)), "a mail is missing")
        extra = {n: c - 1 for n, c in copies.items() if c > 1}
        self.assertLessEqual(sum(extra.values()), kills, f"{kills} kills, extra copies {extra}")
        print(f"\n{kills} kills, extra copies {extra}", flush=True)

    def test_kills_while_the_state_file_is_rewritten(self):
        """Three mails far apart make a walk of many empty batches, each one
        rewriting the state file: kills land in those writes."""
        rng = random.Random(SEED + 1)
        raws = {}
        for n, next_uid in ((1, 150000), (2, 300000), (3, None)):
            raws[n] = make_mail(n + 100, rng)
            self.dovecot.append(USER, raws[n])
            if next_uid:
                self.dovecot.doveadm("mailbox", "update", "-u", USER, "--min-next-uid", str(next_uid), "INBOX")
        highest = 300000
        cv = self.polling_corvane()

        def temps():
            return [n for n in os.listdir(self.work.join("data")) if n.startswith("imap_state.json.")]

        def done():
            st = self.state()
            return st is not None and st["last_seen_uid"] == highest

        last_seen, progress = 0, []
        for _ in range(KILLS):
            cv.start()
            wait_for(done, rng.uniform(0.3, 1.5))
            if done():
                break
            _st, last_seen = self.kill_and_read_state(cv, last_seen)
            progress.append(last_seen)
            # The kill may cut one write; the writes after the restart clear it.
            self.assertLessEqual(len(temps()), 1, temps())
        self.run_to_the_end(cv, done, 120, "walk not complete")
        self.assertGreaterEqual(len([p for p in progress if 0 < p < highest]), KILLS // 2, f"progress {progress}")
        self.assertEqual(temps(), [])
        rows = cv.db.query("SELECT message_id, file_path FROM inbox ORDER BY id")
        self.assertEqual(sorted(r["message_id"] for r in rows), [f"<fault-{n}@example.com>" for n in (101, 102, 103)])
        for row in rows:
            n = int(row["message_id"][7:10]) - 100
            with open(self.work.join(row["file_path"]), "rb") as f:
                self.assertEqual(f.read(), raws[n])


if __name__ == "__main__":
    unittest.main()
