"""The upstream IMAP server goes away in the middle of an intake and comes
back: the cycles in between fail with a logged error, no mail is skipped
for good, and once the server is back every mail is stored exactly once."""

import json
import os
import unittest

from fixtures.common import wait_until
from fixtures.faults import IntakeFaultCase

USER = IntakeFaultCase.USER
PASSWORD = IntakeFaultCase.PASSWORD
MAILS = 1000


def make_mail(n):
    body = "\r\n".join([f"Line {i} of mail {n} ".ljust(76, "q") for i in range(40)])
    return (f"From: Sender {n} <s{n}@example.com>\r\nTo: {USER}\r\nSubject: Down {n}\r\n"
            f"Message-ID: <down-{n}@example.com>\r\n\r\n{body}\r\n").encode()


class ImapDownTest(IntakeFaultCase):
    def test_server_gone_mid_intake_then_back(self):
        raws = {n: make_mail(n) for n in range(1, MAILS + 1)}
        self.dovecot.append_many(USER, [raws[n] for n in sorted(raws)])
        cv = self.polling_corvane()
        os.remove(self.work.join("corvane.stdout"))  # the preparing run's failures are no test
        cv.start()

        def stored():
            return len(cv.db.query("SELECT id FROM inbox"))

        wait_until(lambda: stored() >= 10, 60, what="the first stores")
        self.dovecot.stop()
        down_at = stored()
        self.assertLess(down_at, MAILS, "the intake ended before the server went away")
        wait_until(lambda: cv.stdout().count("IMAP incremental sync failed") >= 2, 30, what="two failed cycles")
        self.assertRegex(cv.stdout(), r"ERROR \d+: IMAP incremental sync failed: .*(refused|reset|closed|EOF|end of)")
        with open(self.work.join("data", "imap_state.json")) as f:
            state = json.load(f)
        self.assertLessEqual(state["last_seen_uid"], stored(), "the state passed mails that were not stored")

        self.dovecot.start()
        wait_until(lambda: stored() >= MAILS, 90, what="the intake after the server came back")
        wait_until(lambda: "No new mails to sync" in cv.stdout() or self.last_seen() == MAILS, 30,
                   what="the walk to reach the last mail")
        rows = cv.db.query("SELECT message_id, file_path FROM inbox")
        self.assertEqual(sorted(r["message_id"] for r in rows), sorted(f"<down-{n}@example.com>" for n in raws))
        for row in rows:
            n = int(row["message_id"][6:].split("@")[0])
            with open(self.work.join(row["file_path"]), "rb") as f:
                self.assertEqual(f.read(), raws[n])
        self.assertEqual(cv.stop(), 0)

    def last_seen(self):
        with open(self.work.join("data", "imap_state.json")) as f:
            return json.load(f)["last_seen_uid"]


if __name__ == "__main__":
    unittest.main()
