"""Brevin, the installation tool: initialisation, listings, screens and exit codes."""

import crypt
import json
import os
import re
import subprocess
import unittest

from fixtures.common import BREVIN_BIN, Database, WorkDir, bcrypt_hash, write_config

SUCCESS_SCREEN = ("Database initialized successfully!\n"
                  "Admin account created: username='admin'\n"
                  "\n"
                  "Press any key to exit...\n")
# While admin.password holds the built-in password, the screen ends with this line.
CONSOLE_PASSWORD_WARNING = (
    "Warning: The admin console still has the built-in default password (admin.password): anybody who can reach "
    "the console can log in and read all mail and settings. Set another admin.password in the configuration file "
    "and restart Corvane.\n")
# While "admin" and the console still have the built-in password, the screen ends with these lines.
DEFAULT_PASSWORD_SCREEN = SUCCESS_SCREEN + (
    "Warning: The employee 'admin' still has the built-in default password: anybody who knows it can read its "
    "mail over POP3 and send mail through the relay. Change it on the Employees page of the admin console.\n"
) + CONSOLE_PASSWORD_WARNING

DATABASE_FAILURE_HELP = ("\n"
                         "This error typically occurs due to:\n"
                         "1. Insufficient permissions to create files\n"
                         "2. Antivirus software blocking SQLite operations\n"
                         "3. Directory path issues\n"
                         "\n"
                         "Solutions:\n"
                         "1. Run this program as administrator\n"
                         "2. Temporarily disable antivirus software\n"
                         "3. Check directory permissions\n"
                         "4. Try running from a different directory\n"
                         "\n"
                         "For more help, run: brevin.exe --help\n"
                         "\n"
                         "Press any key to exit...\n")

ADMIN_FAILURE_HELP = ("\n"
                      "Troubleshooting tips:\n"
                      "1. Try running as administrator\n"
                      "2. Check if antivirus software is blocking the process\n"
                      "3. Ensure write permissions to the database directory\n"
                      "\n"
                      "Press any key to exit...\n")

USAGE = ("Corvane Database Initialization Tool\n"
         "\n"
         "USAGE:\n"
         "    brevin.exe                    Initialize database\n"
         "    brevin.exe --check-employees  Check employee data\n"
         "    brevin.exe --check-rules      Check assignment rules\n"
         "    brevin.exe --help             Show this help message\n"
         "\n"
         "If you encounter 'unable to open database file' error:\n"
         "1. Try running as administrator\n"
         "2. Check if antivirus software is blocking SQLite\n"
         "3. Ensure the directory has write permissions\n"
         "4. Try running from a different directory\n")

TABLES = ["employees", "inbox", "outbox", "attachments", "assignment_rules", "conversation_history",
          "login_attempts", "schema_migrations"]


LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(ERROR|WARN|INFO|DEBUG|TRACE) \d+: (.*)$")


def log_messages(stdout):
    """(level, message) of each log line, in order."""
    return [m.groups() for m in map(LOG_LINE.match, stdout.splitlines()) if m]


class BrevinCase(unittest.TestCase):
    def setUp(self):
        self.work = WorkDir(prefix="brevin-test-")
        self.addCleanup(self.work.cleanup)

    def brevin(self, *args, env=None, cwd=None, timeout=60):
        """Runs brevin with standard input at its end, so its pause ends at once."""
        full_env = dict(os.environ, NO_COLOR="1")
        full_env.pop("CORVANE_CONFIG", None)
        full_env.pop("CORVANE_LOG", None)
        if env:
            full_env.update(env)
        return subprocess.run([BREVIN_BIN, *args], cwd=cwd or self.work.path, env=full_env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)

    def db(self, path="data/delvora.db"):
        return Database(self.work.join(path))

    def admin_rows(self):
        return self.db().query("SELECT * FROM employees WHERE username = 'admin'")


class InitialisationTest(BrevinCase):
    def test_first_run_prepares_an_empty_folder(self):
        r = self.brevin()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")

        with open(self.work.join("data/setting.json"), encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith('{\n  "app": {\n    "name": "Corvane",\n    "version": "1.1.0"\n  },'), text)
        self.assertTrue(text.endswith("\n  }\n}"), text[-20:])
        cfg = json.loads(text)
        self.assertEqual(list(cfg), ["app", "database", "imap", "smtp", "pop3", "admin", "system"])
        self.assertEqual(cfg["admin"], {"port": 1819, "bind_address": "127.0.0.1", "username": "admin",
                                        "password": "tulip"})
        self.assertEqual(cfg["database"]["path"], "data/delvora.db")
        self.assertEqual((cfg["imap"]["password"], cfg["smtp"]["password"]), ("hazelnut", "hazelnut"))
        for value in (cfg["imap"]["host"], cfg["imap"]["username"], cfg["smtp"]["host"], cfg["smtp"]["username"],
                      cfg["smtp"]["from_address"]):
            self.assertTrue(value.endswith("example.org"), value)
        self.assertEqual(cfg["pop3"]["port"], 110)
        self.assertEqual(cfg["system"]["timezone"], "UTC")

        db = self.db()
        tables = [r["name"] for r in db.query(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")]
        self.assertEqual(sorted(tables), sorted(TABLES))
        self.assertEqual(len(db.query("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'")), 24)
        self.assertEqual([(m["version"], m["description"], m["success"]) for m in
                          db.query("SELECT * FROM schema_migrations")], [(1, "init", 1), (2, "login attempts by address", 1)])

        [admin] = self.admin_rows()
        self.assertEqual((admin["display_name"], admin["is_active"], admin["accepts_mail_distribution"]),
                         ("Administrator", 1, 1))
        self.assertIsNotNone(admin["created_at"])
        hash_ = admin["password_hash"]
        self.assertEqual(len(hash_), 60)
        self.assertTrue(hash_.startswith("$2b$12$"), hash_)
        self.assertEqual(crypt.crypt("tulip", hash_), hash_)
        self.assertNotEqual(crypt.crypt("tulips", hash_), hash_)

        self.assertEqual(log_messages(r.stdout), [
            ("INFO", "Initializing Corvane database..."),
            ("INFO", "Configuration file not found, creating default configuration..."),
            ("INFO", "Default configuration created at: data/setting.json"),
            ("INFO", "Admin account created successfully (username: admin)"),
            ("INFO", "Database initialized successfully with new schema"),
        ])
        self.assertIn("\nDatabase path: data/delvora.db\n", r.stdout)
        self.assertLess(r.stdout.index("Database path"), r.stdout.index("Admin account created successfully"))
        self.assertTrue(r.stdout.endswith(DEFAULT_PASSWORD_SCREEN), r.stdout)
        self.assertNotIn("tulip", r.stdout)
        self.assertNotIn(hash_, r.stdout)

    def test_second_run_changes_neither_the_admin_row_nor_the_configuration(self):
        self.assertEqual(self.brevin().returncode, 0)
        config = self.work.join("data/setting.json")
        with open(config, "rb") as f:
            before = f.read()
        stamp = os.stat(config).st_mtime_ns
        # An inactive admin row with another hash still counts as existing.
        other = bcrypt_hash("other")
        self.db().execute("UPDATE employees SET password_hash = ?, is_active = 0 WHERE username = 'admin'", other)

        r = self.brevin()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(log_messages(r.stdout), [
            ("INFO", "Initializing Corvane database..."),
            ("INFO", "Admin account already exists"),
            ("INFO", "Database initialized successfully with new schema"),
        ])
        # The employee's password was changed, the console's was not.
        self.assertTrue(r.stdout.endswith(SUCCESS_SCREEN + CONSOLE_PASSWORD_WARNING), r.stdout)
        [admin] = self.admin_rows()
        self.assertEqual((admin["password_hash"], admin["is_active"]), (other, 0))
        with open(config, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(os.stat(config).st_mtime_ns, stamp)
        self.assertEqual(len(self.db().query("SELECT * FROM schema_migrations")), 2)

    def test_everything_written_is_the_owners_alone_whatever_the_umask(self):
        old = os.umask(0)
        try:
            r = self.brevin()
        finally:
            os.umask(old)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.stat(self.work.join("data")).st_mode & 0o777, 0o700)
        for name in os.listdir(self.work.join("data")):
            self.assertEqual(os.stat(self.work.join("data", name)).st_mode & 0o777, 0o600, name)

    def test_configuration_elsewhere_is_loaded_and_data_is_still_created(self):
        elsewhere = WorkDir(prefix="brevin-config-")
        self.addCleanup(elsewhere.cleanup)
        cfg = json.loads(json.dumps(DEFAULT_LIKE))
        cfg["database"]["path"] = "store/other.db"
        cfg["admin"]["password"] = "päss wörd \"quoted\""
        path = write_config(elsewhere.path, cfg, "custom.json")

        r = self.brevin(env={"CORVANE_CONFIG": path})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isdir(self.work.join("data")))
        self.assertFalse(os.path.exists(self.work.join("data/setting.json")))
        self.assertIn("\nDatabase path: store/other.db\n", r.stdout)
        [admin] = self.db("store/other.db").query("SELECT password_hash FROM employees WHERE username = 'admin'")
        self.assertEqual(crypt.crypt(cfg["admin"]["password"], admin["password_hash"]), admin["password_hash"])
        self.assertNotIn("päss", r.stdout + r.stderr)
        # Neither password is the built-in one: no warning.
        self.assertTrue(r.stdout.endswith(SUCCESS_SCREEN), r.stdout)

    def test_configuration_in_a_missing_folder_ends_with_the_error_line(self):
        r = self.brevin(env={"CORVANE_CONFIG": self.work.join("missing", "setting.json")})
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("Error: "), r.stderr)
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        self.assertNotIn("Press any key", r.stdout + r.stderr)
        self.assertFalse(os.path.exists(self.work.join("missing")))
        self.assertEqual(os.listdir(self.work.join("data")), [])

    def test_unloadable_configuration_is_left_untouched(self):
        path = self.work.join("data", "setting.json")
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            f.write('{"app": {"name": "x"}}')
        r = self.brevin()
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("Error: "), r.stderr)
        with open(path) as f:
            self.assertEqual(f.read(), '{"app": {"name": "x"}}')
        self.assertFalse(os.path.exists(self.work.join("data", "delvora.db")))

    def test_database_that_cannot_be_opened_shows_its_screen(self):
        cfg = json.loads(json.dumps(DEFAULT_LIKE))
        cfg["database"]["path"] = "data"  # a folder
        write_config(self.work.path, cfg)
        r = self.brevin()
        self.assertEqual(r.returncode, 1)
        first, rest = r.stderr.split("\n", 1)
        self.assertTrue(first.startswith("Error: Failed to initialize database: "), first)
        self.assertIn("unable to open database file", first)
        self.assertEqual(rest, DATABASE_FAILURE_HELP)
        self.assertIn("\nDatabase path: data\n", r.stdout)

    def test_failed_admin_insert_shows_the_admin_screen(self):
        self.assertEqual(self.brevin().returncode, 0)
        self.db().execute("DELETE FROM employees")
        self.db().execute("CREATE TRIGGER refuse BEFORE INSERT ON employees BEGIN SELECT RAISE(ABORT, 'refused'); END")
        r = self.brevin()
        self.assertEqual(r.returncode, 1)
        first, rest = r.stderr.split("\n", 1)
        self.assertTrue(first.startswith("Failed to create admin account: Failed to create admin account: "), first)
        self.assertIn("refused", first)
        self.assertEqual(rest, ADMIN_FAILURE_HELP)
        self.assertIn(("ERROR", first[len("Failed to create admin account: "):]), log_messages(r.stdout))

    def test_unknown_bookkeeping_version_is_repaired_once(self):
        self.assertEqual(self.brevin().returncode, 0)
        add = ("INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
               "VALUES (?, 'later', 1, x'00', 1)")
        self.db().execute(add, 7)
        r = self.brevin()
        self.assertEqual(r.returncode, 0, r.stderr)
        logged = log_messages(r.stdout)
        self.assertIn(("WARN", "Migration mismatch detected, attempting to fix..."), logged)
        self.assertIn(("INFO", "Removed orphaned migration record: 7"), logged)
        self.assertEqual([m["version"] for m in self.db().query("SELECT version FROM schema_migrations")], [1, 2])

        # The repair logs under the database module's own target.
        self.db().execute(add, 9)
        r = self.brevin(env={"CORVANE_LOG": "info,brevin::database=error"})
        self.assertEqual(r.returncode, 0, r.stderr)
        logged = log_messages(r.stdout)
        self.assertIn(("INFO", "Initializing Corvane database..."), logged)
        self.assertNotIn(("INFO", "Removed orphaned migration record: 9"), logged)
        self.assertEqual([m["version"] for m in self.db().query("SELECT version FROM schema_migrations")], [1, 2])

    def test_pause_waits_for_a_line(self):
        env = dict(os.environ, NO_COLOR="1")
        env.pop("CORVANE_CONFIG", None)
        with subprocess.Popen([BREVIN_BIN], cwd=self.work.path, env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) as proc:
            try:
                seen = ""
                while not seen.endswith("Press any key to exit...\n"):
                    line = proc.stdout.readline()
                    self.assertNotEqual(line, "", "brevin ended before its success screen")
                    seen += line
                self.assertIsNone(proc.poll())
                proc.stdin.write("\n")
                proc.stdin.flush()
                self.assertEqual(proc.wait(30), 0)
            finally:
                if proc.poll() is None:
                    proc.kill()


class CommandLineTest(BrevinCase):
    def test_help_prints_usage_without_initialising(self):
        for args in (["--help"], ["-h"], ["-h", "--check-rules"]):
            with self.subTest(args=args):
                r = self.brevin(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, USAGE, ""))
        self.assertEqual(os.listdir(self.work.path), [])

    def test_other_first_arguments_initialise(self):
        for args in (["--HELP"], ["help"], ["--check-employees "], ["x", "--check-rules"]):
            with self.subTest(args=args):
                work = WorkDir(prefix="brevin-args-")
                self.addCleanup(work.cleanup)
                r = self.brevin(*args, cwd=work.path)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.endswith(DEFAULT_PASSWORD_SCREEN))
                self.assertTrue(os.path.exists(os.path.join(work.path, "data", "delvora.db")))


class ListingTest(BrevinCase):
    def test_employee_listing(self):
        cfg = json.loads(json.dumps(DEFAULT_LIKE))
        write_config(self.work.path, cfg)
        # A configured but missing database is created with its schema.
        r = self.brevin("--check-employees")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "Found 0 employees:\n", ""))
        db = self.db()
        self.assertEqual(len(db.query("SELECT * FROM schema_migrations")), 2)

        db.execute("INSERT INTO employees (id, username, password_hash, display_name, is_active, created_at) "
                   "VALUES (3, 'zoe', 'h', 'Zoe Z', 1, '2026-01-02 03:04:05')")
        r = self.brevin("--check-employees", "--help")
        self.assertEqual(r.stdout, "Found 1 employees:\n"
                                   "  ID: 3, Username: zoe, Display Name: Zoe Z, Active: 1, Created: 2026-01-02 03:04:05\n")

        db.execute("INSERT INTO employees (id, username, password_hash, display_name, is_active, created_at) "
                   "VALUES (2, 'bob', 'h', NULL, 0, NULL)")
        r = self.brevin("--check-employees")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "Found 2 employees:\n"
                                   "  ID: 2, Username: bob, Display Name: None, Active: 0, Created: None\n"
                                   "  ID: 3, Username: zoe, Display Name: Zoe Z, Active: 1, Created: 2026-01-02 03:04:05\n")

    def test_rule_listing(self):
        write_config(self.work.path, json.loads(json.dumps(DEFAULT_LIKE)))
        r = self.brevin("--check-rules")
        self.assertEqual((r.returncode, r.stdout), (0, "Found 0 rules:\n"))
        db = self.db()
        db.execute("INSERT INTO employees (id, username, password_hash, display_name) VALUES "
                   "(1, 'ann', 'h', 'Ann A'), (2, 'bob', 'h', NULL)")
        # Python's sqlite3 leaves foreign keys off, so a rule may name a missing employee.
        db.execute("INSERT INTO assignment_rules (id, rule_type, pattern, employee_id, priority, is_active) VALUES "
                   "(1, 'keyword', 'invoice', 1, 1, 1), (2, 'sender', NULL, 2, 3, 1), "
                   "(3, 'keyword', 'refund', 42, 3, 0), (4, 'keyword', 'vip', 1, 2, 1)")
        r = self.brevin("--check-rules")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "Found 4 rules:\n"
                                   "  ID: 2, Type: sender, Pattern: None, Employee: bob, Priority: 3, Active: 1\n"
                                   "  ID: 3, Type: keyword, Pattern: refund, Employee: Unknown, Priority: 3, Active: 0\n"
                                   "  ID: 4, Type: keyword, Pattern: vip, Employee: Ann A, Priority: 2, Active: 1\n"
                                   "  ID: 1, Type: keyword, Pattern: invoice, Employee: Ann A, Priority: 1, Active: 1\n")

    def test_listing_errors_print_nothing_of_the_listing(self):
        for mode in ("--check-employees", "--check-rules"):
            with self.subTest(mode=mode):
                work = WorkDir(prefix="brevin-list-")
                self.addCleanup(work.cleanup)
                # No configuration: the error line, and nothing is created.
                r = self.brevin(mode, cwd=work.path)
                self.assertEqual((r.returncode, r.stdout), (1, ""))
                self.assertTrue(r.stderr.startswith("Error: "), r.stderr)
                self.assertEqual(os.listdir(work.path), [])
                # A row that cannot be decoded.
                write_config(work.path, json.loads(json.dumps(DEFAULT_LIKE)))
                self.assertEqual(self.brevin(mode, cwd=work.path).returncode, 0)
                db = Database(os.path.join(work.path, "data", "delvora.db"))
                db.execute("INSERT INTO employees (id, username, password_hash, is_active) VALUES (1, 'a', 'h', 'x')")
                db.execute("INSERT INTO assignment_rules (rule_type, employee_id, priority) VALUES ('keyword', 1, 'y')")
                r = self.brevin(mode, cwd=work.path)
                self.assertEqual((r.returncode, r.stdout), (1, ""))
                self.assertTrue(r.stderr.startswith("Error: "), r.stderr)


# A complete configuration file (Corvane's defaults) for tests that bring their own.
DEFAULT_LIKE = {
    "app": {"name": "Corvane", "version": "1.1.0"},
    "database": {"path": "data/delvora.db"},
    "imap": {"host": "imap.example.org", "port": 993, "username": "mailbox@example.org", "password": "hazelnut",
             "use_tls": True, "poll_interval": 300},
    "smtp": {"host": "smtp.example.org", "port": 587, "username": "mailbox@example.org", "password": "hazelnut",
             "from_address": "noreply@example.org", "display_name": "Corvane", "relay_port": 25},
    "pop3": {"port": 110, "tls_port": 995, "max_connections": 100, "enable_tls": True},
    "admin": {"port": 1819, "bind_address": "127.0.0.1", "username": "admin", "password": "tulip"},
    "system": {"default_employee_id": 1, "attachment_dir": "data/attachments", "mail_dir": "data/mails",
               "log_level": "info"},
}


if __name__ == "__main__":
    unittest.main()
