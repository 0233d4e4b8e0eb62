"""Stops at random moments while Corvane takes in mail from a real Dovecot,
by Ctrl+C and by the service stop: each lets the intake finish the mail
whose rows commit, remove the files of the mails not committed, put the
unseen state back on every mail it fetched ahead, log out upstream and
end. After every stop each mail up to the state file's last seen UID is
stored exactly once (read only when it was read upstream before), with its
file and every attachment file whole; no later mail is stored or left seen
upstream; no file lacks its row; no IMAP conversation ended without LOGOUT. A start after the last stop takes in the rest."""

import base64
import hashlib
import json
import os
import random
import subprocess
import time
import unittest

from fixtures.common import CORVANE_BIN, Corvane, test_config, wait_until, write_config
from fixtures.faults import IntakeFaultCase, inbox_rows_now

USER = IntakeFaultCase.USER
PASSWORD = IntakeFaultCase.PASSWORD
SEED = int(os.environ.get("FAULT_SEED", "20261216"))
MAIL_COUNT = int(os.environ.get("FAULT_MAIL_COUNT", "300"))
# How each run ends, and how many runs end that way before the last one.
STOPS = (("ctrl-c", 6), ("service", 4))
# The bound on each stop: the intake gets 10 s of it at most, then the process ends.
STOP_LIMIT_S = 30


def without_id(n):
    return n % 10 == 3


def read_before(n):
    return n % 9 == 4


def attachments_of(n):
    """(file name, content) of each attachment of mail n."""
    if n % 7 != 0 and not without_id(n):
        return []
    content = random.Random(n).randbytes(3000 + 97 * n)
    return [(f"data-{n}.bin", content)]


def make_mail(n):
    head = f"From: Sender {n} <sender{n}@example.com>\r\nTo: {USER}\r\nSubject: Stop mail {n}\r\n"
    if not without_id(n):
        head += f"Message-ID: <stop-{n}@example.com>\r\n"
    text = f"Line of mail {n} ".ljust(76, "x") + "\r\n"
    parts = attachments_of(n)
    if not parts:
        # Up to 60 kB: the intake takes long enough for the stops to land inside it.
        return (head + "\r\n" + text * (1 + n * 37 % 800)).encode()
    body = f'MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="sep"\r\n\r\n--sep\r\n' \
           f"Content-Type: text/plain\r\n\r\n{text}"
    for name, content in parts:
        encoded = base64.encodebytes(content).decode().strip().replace("\n", "\r\n")
        body += "--sep\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n" \
                f'Content-Disposition: attachment; filename="{name}"\r\n\r\n{encoded}\r\n'
    return (head + body + "--sep--\r\n").encode()


class ServiceRun:
    """Corvane as the service of a private service-control root (working in
    its folder `system`); installed by the first start."""

    def __init__(self, root, env):
        self.root = root
        self.env = dict(os.environ, CORVANE_SCM_ROOT=root, NO_COLOR="1",
                        CORVANE_SYSTEMD_UNIT_DIR=os.path.join(root, "units"), **env)
        for name in ("CORVANE_CONFIG", "DELVORA_CONFIG", "CORVANE_LOG"):
            self.env.pop(name, None)
        self.installed = False

    def cli(self, *args):
        return subprocess.run([CORVANE_BIN, *args], env=self.env, cwd=self.root, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=STOP_LIMIT_S + 30)

    def start(self):
        if not self.installed:
            r = self.cli("install")
            assert r.returncode == 0, r.stdout + r.stderr
            self.installed = True
        r = self.cli("start")
        assert r.returncode == 0, r.stdout + r.stderr

    def stop(self):
        """The service stop, which answers once the process has ended; its exit code."""
        return self.cli("stop").returncode

    def close(self):
        if self.installed:
            self.cli("stop")
            self.cli("uninstall")


class ConsoleRun:
    def __init__(self, cv):
        self.cv = cv

    def start(self):
        """Started, with its Ctrl+C handler in place."""
        before = len(self.cv.stdout()) if os.path.exists(self.cv.stdout_path) else 0
        self.cv.start()
        wait_until(lambda: "Corvane is running" in self.cv.stdout()[before:], 15, what="the console run")

    def stop(self):
        """Ctrl+C; the exit code."""
        return self.cv.stop(timeout=STOP_LIMIT_S)

    def close(self):
        pass


class IntakeStopTest(IntakeFaultCase):
    def setUp(self):
        super().setUp()
        self.raws = {n: make_mail(n) for n in range(1, MAIL_COUNT + 1)}

    def prepared_folder(self, kind):
        """The working folder of a Corvane that polls the Dovecot (its
        database made, one employee), and the run of that kind in it."""
        root = self.work.join(kind)
        folder = os.path.join(root, "system")
        os.makedirs(folder)
        cfg = test_config(pop3={"enable_tls": False})
        env = {"SSL_CERT_FILE": self.ca.ca_cert}
        cv = Corvane(cfg, workdir=folder, env=env)
        self.addCleanup(cv.__exit__, None, None, None)
        cv.prepare()
        cv.db.add_employee("ann", "secret")
        cfg["imap"].update({"host": "127.0.0.1", "port": self.dovecot.imaps_port, "username": USER,
                            "password": PASSWORD, "poll_interval": 1})
        write_config(folder, cfg)
        run = ServiceRun(root, env) if kind == "service" else ConsoleRun(cv)
        self.addCleanup(run.close)
        return folder, cv.db, run

    def fill_mailbox(self):
        """A fresh INBOX with every mail, some read already; {n: uid}."""
        self.dovecot.expunge_all(USER)
        uids = dict(zip(sorted(self.raws), self.dovecot.append_many(USER, [self.raws[n] for n in sorted(self.raws)])))
        conn = self.dovecot.imap(USER)
        try:
            seen = ",".join(str(uids[n]) for n in uids if read_before(n))
            conn.uid("STORE", seen, "+FLAGS", "(\\Seen)")
        finally:
            conn.logout()
        return uids

    def last_seen(self, folder):
        path = os.path.join(folder, "data", "imap_state.json")
        if not os.path.exists(path):
            return 0
        with open(path, "rb") as f:
            return json.loads(f.read())["last_seen_uid"]

    def check(self, folder, db, uids, what):
        """The store and the upstream flags as a stop must leave them. Returns
        the number of mails stored."""
        last = self.last_seen(folder)
        rows = db.query("SELECT id, message_id, subject, is_read, file_path FROM inbox")
        stored = sorted(int(r["subject"].rsplit(" ", 1)[1]) for r in rows)
        self.assertEqual(stored, [n for n in sorted(uids) if uids[n] <= last], f"{what}: the state names {last}")
        attached = {}
        for a in db.query("SELECT mail_id, filename, file_path, file_size FROM attachments ORDER BY id"):
            attached.setdefault(a["mail_id"], []).append(a)
        for row in rows:
            n = int(row["subject"].rsplit(" ", 1)[1])
            self.assertEqual(row["is_read"], int(read_before(n)), f"{what}: mail {n}")
            if without_id(n):
                self.assertTrue(row["message_id"].startswith("<generated-"), row["message_id"])
            else:
                self.assertEqual(row["message_id"], f"<stop-{n}@example.com>")
            with open(os.path.join(folder, row["file_path"]), "rb") as f:
                self.assertEqual(f.read(), self.raws[n], f"{what}: file of mail {n}")
            got = [(a["filename"], a["file_size"], self.sha256(folder, a["file_path"]))
                   for a in attached.get(row["id"], [])]
            self.assertEqual(got, [(name, len(c), hashlib.sha256(c).hexdigest()) for name, c in attachments_of(n)],
                             f"{what}: attachments of mail {n}")
        flags = self.dovecot.flags(USER)
        wrong = [n for n in uids if ("\\Seen" in flags[uids[n]]) != (uids[n] <= last or read_before(n))]
        self.assertEqual(wrong, [], f"{what}: mails whose \\Seen upstream is wrong (the state names {last})")
        named = {os.path.normpath(r["file_path"]) for r in rows}
        named |= {os.path.normpath(a["file_path"]) for a in db.query("SELECT file_path FROM attachments")}
        on_disk = set()
        for root, _dirs, names in os.walk(os.path.join(folder, "emails")):
            on_disk |= {os.path.normpath(os.path.relpath(os.path.join(root, n), folder)) for n in names}
        self.assertEqual(on_disk - named, set(), f"{what}: files without their row")
        # Every IMAP conversation ended with LOGOUT.
        dropped = [line for line in self.dovecot.log_text().splitlines()
                   if f"imap({USER})" in line and "Disconnected" in line and "Logged out" not in line]
        self.assertEqual(dropped, [], f"{what}: conversations that did not log out\n" + "\n".join(dropped))
        return len(rows)

    @staticmethod
    def sha256(folder, path):
        with open(os.path.join(folder, path), "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def test_stops_during_an_intake_lose_duplicate_and_mark_nothing(self):
        rng = random.Random(SEED)
        for kind, stops in STOPS:
            with self.subTest(kind=kind):
                uids = self.fill_mailbox()
                folder, db, run = self.prepared_folder(kind)
                try:
                    self.stop_and_start_again(folder, db, run, uids, kind, stops, rng)
                finally:
                    run.stop()  # the next kind's mailbox is this one's

    def stop_and_start_again(self, folder, db, run, uids, kind, stops, rng):
        """`stops` runs each stopped a few mails into its intake, each checked,
        then a run to the end of the intake."""
        count = lambda: inbox_rows_now(db.path)  # noqa: E731
        landed = [0]
        while len(landed) <= stops and landed[-1] < MAIL_COUNT:
            target = landed[-1] + rng.randint(1, MAIL_COUNT // (2 * stops))
            run.start()
            wait_until(lambda: count() >= min(target, MAIL_COUNT), 60, 0.002, what=f"{target} mails stored")
            time.sleep(rng.uniform(0, 0.01))
            started = time.monotonic()
            self.assertEqual(run.stop(), 0, f"{kind} stop")
            self.assertLess(time.monotonic() - started, STOP_LIMIT_S)
            landed.append(self.check(folder, db, uids, f"{kind} stop {len(landed)}"))
        # Most stops struck inside the intake.
        inside = [n for n in landed[1:] if n < MAIL_COUNT]
        self.assertGreaterEqual(len(inside), stops // 2, f"stored at each stop: {landed[1:]}")
        run.start()
        wait_until(lambda: self.last_seen(folder) == max(uids.values()), 60, what="the rest of the intake")
        self.assertEqual(run.stop(), 0)
        self.assertEqual(self.check(folder, db, uids, f"{kind}: the end"), MAIL_COUNT)
        print(f"\n{kind}: stored at each stop {landed[1:]}", flush=True)

if __name__ == "__main__":
    unittest.main()
