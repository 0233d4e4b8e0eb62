"""kill -9 of Corvane at random moments while the web console's settings save
rewrites data/setting.json over and over: after every kill the file holds
the old or a new configuration, whole, Corvane starts with it again, and no
temporary files pile up beside it."""

import json
import os
import random
import threading
import time
import unittest

from fixtures.common import Corvane, WorkDir, test_config, wait_for_port, wait_until
from fixtures.faults import kill_hard
from web_settings_client import Console

SEED = int(os.environ.get("FAULT_SEED", "4711"))
KILLS = 12
SAVERS = 2
SECTIONS = {"app", "database", "imap", "smtp", "pop3", "admin", "system"}


def settings_form(cfg, name):
    """A full settings form that keeps every listener where it is and the
    stored upstream accounts (so the empty password fields keep theirs)."""
    return {
        "app_name": name,
        "admin_bind_address": "127.0.0.1",
        "admin_port": str(cfg["admin"]["port"]),
        "hide_external_addresses": "false",
        "enable_ssl": "false",
        "timezone": "Europe/Berlin",
        "date_format": "DD/MM/YYYY",
        "smtp_host": "127.0.0.1",
        "smtp_port": str(cfg["smtp"]["port"]),
        "smtp_username": cfg["smtp"]["username"],
        "smtp_password": "",
        "smtp_from_address": "office@acme.example",
        # Padding so that a write takes a little while.
        "smtp_display_name": "Acme Office " + name + " " + "x" * 4000,
        "smtp_security": "ssl",
        "imap_host": "127.0.0.1",
        "imap_port": str(cfg["imap"]["port"]),
        "imap_username": cfg["imap"]["username"],
        "imap_password": "",
        "imap_security": "ssl",
        "imap_poll_interval": "5",
    }


class ConfigKillTest(unittest.TestCase):
    def test_settings_file_survives_kills_during_saves(self):
        rng = random.Random(SEED)
        work = WorkDir("corvane-fault-config-")
        self.addCleanup(work.cleanup)
        cfg = test_config()
        cv = Corvane(cfg, workdir=work.path)
        self.addCleanup(cv.__exit__, None, None, None)
        path = work.join("data", "setting.json")
        names = {cfg["app"]["name"]}
        saved = [0]
        lock = threading.Lock()

        def started():
            return cv.stdout().count("Admin server listening") if os.path.exists(cv.stdout_path) else 0

        def temp_files():
            return sorted(n for n in os.listdir(work.join("data")) if n.startswith("setting.json") and n != "setting.json")

        mid_save = 0
        for kill in range(KILLS):
            before = started()
            cv.start()
            # A file that does not load ends the start.
            deadline = time.monotonic() + 15
            while started() == before and time.monotonic() < deadline and cv.proc.poll() is None:
                time.sleep(0.02)
            self.assertGreater(started(), before, f"admin server did not start:\n{cv.stdout()[-2000:]}")
            wait_for_port(cfg["admin"]["port"], proc=cv.proc)  # it logs before it binds
            console = Console(cfg["admin"]["port"]).login()
            stop = threading.Event()

            def saver(k):
                i = 0
                while not stop.is_set():
                    name = f"Save {kill}-{k}-{i}"
                    with lock:
                        names.add(name)
                    try:
                        answer = console.post_form("/settings", settings_form(cfg, name), timeout=10)
                    except OSError:
                        return  # the kill
                    if answer.status == 303:
                        with lock:
                            saved[0] += 1
                    i += 1

            threads = [threading.Thread(target=saver, args=(k,), daemon=True) for k in range(SAVERS)]
            for t in threads:
                t.start()
            time.sleep(rng.uniform(0.05, 0.6))
            kill_hard(cv.proc)
            stop.set()
            for t in threads:
                t.join(15)

            with open(path, "rb") as f:
                text = f.read()
            self.assertTrue(text, f"setting.json is empty after kill {kill}")
            try:
                doc = json.loads(text)
            except ValueError as e:
                self.fail(f"setting.json torn after kill {kill} ({e}): {text[:200]!r}...{text[-200:]!r}")
            self.assertEqual(set(doc), SECTIONS)
            self.assertIn(doc["app"]["name"], names)
            if temp_files():
                mid_save += 1
            # Only the saves cut by this kill may have left a name behind;
            # the saves after the restart clear the older ones away.
            self.assertLessEqual(len(temp_files()), SAVERS, temp_files())

        before, running = started(), cv.stdout().count("Corvane is running")
        cv.start()
        # Ctrl+C is handled from "Corvane is running" on.
        wait_until(lambda: started() > before and cv.stdout().count("Corvane is running") > running, 15,
                   what="the last start")
        wait_for_port(cfg["admin"]["port"], proc=cv.proc)
        answer = Console(cfg["admin"]["port"]).login().post_form("/settings", settings_form(cfg, "Last"))
        self.assertEqual(answer.status, 303, answer.text)
        self.assertEqual(temp_files(), [])
        self.assertEqual(cv.stop(), 0)
        with open(path, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["app"]["name"], "Last")
        self.assertGreater(saved[0], KILLS, "too few saves to be a test")
        print(f"\n{saved[0]} saves, {mid_save} kills left a temporary file", flush=True)


if __name__ == "__main__":
    unittest.main()
