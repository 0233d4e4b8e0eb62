"""Faults at the mail store while Corvane takes in mail from a real Dovecot:
the attachment folder cannot be written, or the inbox insert fails (no
employee 1 and no active employee). While the fault lasts no mail passes the
failing one and nothing is left behind; once it is cleared every mail is
stored exactly once with every attachment row and file, a forwarded
`message/rfc822` attachment byte for byte, and no file lacks its row."""

import os
import shutil
import unittest

from fixtures.common import wait_until
from fixtures.faults import IntakeFaultCase

USER = IntakeFaultCase.USER

# Before the failing mails, one without attachments (stored during the
# attachment fault); the others each carry attachments, one has no Message-ID.
INNER = (b"From: Inner <inner@example.com>\r\nSubject: Forwarded\r\nMessage-ID: <inner@example.com>\r\n"
         b"\r\nThe forwarded text.\r\n")


def make_mail(n, message_id=True, parts=()):
    head = f"From: Sender {n} <s{n}@example.com>\r\nTo: {USER}\r\nSubject: Store fault {n}\r\n"
    if message_id:
        head += f"Message-ID: <store-{n}@example.com>\r\n"
    if not parts:
        return (head + f"\r\nPlain mail {n}.\r\n").encode()
    body = b"--sep\r\nContent-Type: text/plain\r\n\r\nSee the attachments.\r\n"
    for headers, content in parts:
        body += b"--sep\r\n" + headers.encode() + b"\r\n\r\n" + content + b"\r\n"
    return (head + 'MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="sep"\r\n\r\n').encode() + \
        body + b"--sep--\r\n"


PDF = ("Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
       'Content-Disposition: attachment; filename="report.pdf"', b"JVBERi0xLjQK")
FWD = ("Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=fwd.eml", INNER)
QP = ("Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n"
      "Content-Disposition: attachment; filename=note.txt", b"caf=C3=A9 =\r\nau lait")

MAILS = [
    (make_mail(1), []),
    (make_mail(2, parts=[PDF, FWD]), [("report.pdf", b"%PDF-1.4\n"), ("fwd.eml", INNER)]),
    (make_mail(3, message_id=False, parts=[QP]), [("note.txt", "café au lait".encode())]),
    (make_mail(4, parts=[FWD]), [("fwd.eml", INNER)]),
]
# Cycles that fail before the fault is cleared: enough retries to show they
# leave nothing behind.
FAILED_CYCLES = 3


class IntakeStoreFaultTest(IntakeFaultCase):
    def files(self, sub):
        out = set()
        for root, _dirs, names in os.walk(self.work.join("emails", sub)):
            out |= {os.path.relpath(os.path.join(root, n), self.work.path) for n in names}
        return out

    def check_whole(self, cv, count):
        """The first `count` mails are stored once each, with their
        attachments; no file lies beside them that no row names."""
        rows = cv.db.query("SELECT id, subject, message_id, file_path FROM inbox ORDER BY id")
        self.assertEqual([r["subject"] for r in rows], [f"Store fault {n}" for n in range(1, count + 1)])
        for row, (raw, expected) in zip(rows, MAILS):
            with open(self.work.join(row["file_path"]), "rb") as f:
                self.assertEqual(f.read(), raw)
            att = cv.db.query("SELECT filename, file_path, file_size FROM attachments WHERE mail_type = 'inbox' "
                              "AND mail_id = ? ORDER BY id", row["id"])
            self.assertEqual([a["filename"] for a in att], [name for name, _ in expected], row["subject"])
            for a, (_name, content) in zip(att, expected):
                with open(self.work.join(a["file_path"]), "rb") as f:
                    self.assertEqual(f.read(), content, a["file_path"])
                self.assertEqual(a["file_size"], len(content))
        named = {os.path.normpath(r["file_path"]) for r in rows}
        named_att = {os.path.normpath(a["file_path"]) for a in cv.db.query("SELECT file_path FROM attachments")}
        self.assertEqual(self.files("inbox"), named)
        self.assertEqual(self.files("attachments"), named_att)

    def run_fault(self, inject, clear, stored_during):
        self.dovecot.append_many(USER, [raw for raw, _ in MAILS])
        cv = self.polling_corvane()
        inject(cv)
        cv.start()
        failed = "IMAP incremental sync failed: Failed to store mail"
        wait_until(lambda: cv.stdout().count(failed) >= FAILED_CYCLES, 60, what=f"{FAILED_CYCLES} failed cycles")
        self.assertIn(f"Failed to store mail {stored_during + 1}: ", cv.stdout())
        self.check_whole(cv, stored_during)
        clear(cv)
        wait_until(lambda: '"last_seen_uid": 4' in open(self.work.join("data", "imap_state.json")).read(), 30,
                   what="the intake after the fault")
        self.assertEqual(cv.stop(), 0)
        self.check_whole(cv, len(MAILS))

    def test_attachment_folder_not_writable_for_a_while(self):
        # Root writes through permission bits: a file where the folder belongs
        # makes it unwritable for anyone.
        blocker = self.work.join("emails", "attachments")

        def inject(_cv):
            os.makedirs(os.path.dirname(blocker), exist_ok=True)
            with open(blocker, "w") as f:
                f.write("in the way")

        def clear(_cv):
            os.remove(blocker)

        self.run_fault(inject, clear, stored_during=1)

    def test_inbox_insert_fails_for_a_while(self):
        def inject(cv):
            cv.db.execute("UPDATE employees SET id = 5, is_active = 0")

        def clear(cv):
            cv.db.execute("UPDATE employees SET is_active = 1")

        self.run_fault(inject, clear, stored_during=0)


if __name__ == "__main__":
    unittest.main()
