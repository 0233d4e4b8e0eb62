"""The program as a whole: command line, instance lock, console run, logging."""

import datetime
import fcntl
import json
import os
import re
import socket
import sqlite3
import subprocess
import unittest

from fixtures import common
from fixtures.common import CORVANE_BIN, Corvane, WorkDir, test_config, write_config
from fixtures.dovecot import Dovecot
from fixtures.tls import TestCA

USAGE = """\
Corvane v1.1.0 - Enterprise Email Intelligent Forwarding and Distribution System
================================================================================

DESCRIPTION:
Corvane is an enterprise-level intelligent email forwarding and distribution system.
Companies expose only a unified email address externally, and the system automatically
synchronizes emails locally through IMAP protocol and intelligently assigns them to
appropriate employees.

FEATURES:
\u2022 Unified external email image
\u2022 Intelligent email assignment to improve response efficiency
\u2022 Employees use familiar email clients with zero learning cost
\u2022 Support for Windows service mode operation
\u2022 Support for command-line console mode operation

USAGE:

1. CONSOLE MODE (Recommended for development and testing):
   Corvane.exe                    # Basic run
   Corvane.exe run                # Explicit console mode
   Corvane.exe run --verbose      # Enable verbose logging
   Corvane.exe usage              # Show this detailed help

   In console mode, the program displays startup information and shows:
   'Corvane is running. Press Ctrl+C to exit.'
   Press Ctrl+C to gracefully stop the program.

2. WINDOWS SERVICE MODE (Recommended for production environment):

   Installation:
   Corvane.exe install            # Install Windows service

   Service Management:
   Corvane.exe start              # Start Windows service
   Corvane.exe stop               # Stop Windows service
   Corvane.exe status             # Check service status
   Corvane.exe uninstall          # Uninstall Windows service

   Alternative System Commands:
   net start Corvane               # Start service using system command
   net stop Corvane                # Stop service using system command
   sc query Corvane                # Check service status using system command

3. SERVICE INSTALLATION NOTES:
   After successful installation, you'll see:
   'Corvane service installed successfully!'
   'You can use the following commands to manage the service:'
   '  Start service: net start Corvane'
   '  Stop service: net stop Corvane'
   '  Uninstall service: Corvane.exe uninstall'

CONFIGURATION:
The program automatically creates a default configuration file 'data/setting.json'
on first run.

SYSTEM REQUIREMENTS:
\u2022 Windows operating system
\u2022 Configured mail server (IMAP and SMTP)

ARCHITECTURE:
Corvane consists of the following core components:
\u2022 IMAP Poller: Periodically synchronizes emails from corporate mailbox
\u2022 Intelligent Assignment Engine: Automatically assigns emails to employees based on rules
\u2022 POP3 Server: Provides email access for employees
\u2022 SMTP Relay: Handles employee email sending
\u2022 Web Admin Panel: Provides system configuration and management interface

For more information, visit the project documentation.
"""

LOCK_MESSAGE = "Corvane is already running. Only one instance is allowed.\n"
BREVIN_HINT = ("\nDatabase not found. Please run brevin.exe first to initialize the database.\n"
               "Example: .\\brevin.exe\n")
LINE = re.compile(r"^(\d{4})-(\d\d)-(\d\d)T\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) \d+: .*$")
ESC = "\x1b["


def run_once(args, workdir, env=None, timeout=20):
    """Runs corvane to its end in `workdir`; (exit code, stdout, stderr)."""
    full_env = dict(os.environ, NO_COLOR="1")
    full_env.pop("CORVANE_CONFIG", None)
    full_env.pop("CORVANE_LOG", None)
    full_env.update(env or {})
    p = subprocess.run([CORVANE_BIN, *args], cwd=workdir, env=full_env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8")


class TempDirCase(unittest.TestCase):
    def setUp(self):
        self.dir = WorkDir()
        self.addCleanup(self.dir.cleanup)


class CommandLine(TempDirCase):
    def test_usage_prints_the_exact_text_and_touches_nothing(self):
        code, out, err = run_once(["usage"], self.dir.path)
        self.assertEqual(code, 0)
        self.assertEqual(out, USAGE)
        self.assertEqual(len(out.splitlines()), 69)
        self.assertEqual(err, "")
        self.assertEqual(os.listdir(self.dir.path), [])

    def test_help_version_and_argument_errors(self):
        subcommands = ["run", "service", "install", "uninstall", "start", "stop", "status", "usage", "help"]
        cases = [
            # args, exit code, texts expected on stdout, on stderr
            (["--version"], 0, ["Corvane 1.1.0\n"], []),
            (["-V"], 0, ["Corvane 1.1.0\n"], []),
            (["--help"], 0, ["Corvane is an enterprise-level intelligent email forwarding", "-V,--version"]
             + subcommands, []),
            (["-h"], 0, ["Enterprise Email Intelligent Forwarding and Distribution System"] + subcommands, []),
            (["help"], 0, ["Print this message or the help of the given subcommand(s)"] + subcommands, []),
            (["run", "--help"], 0, ["-v,--verbose", "Enable verbose logging"], []),
            (["help", "run"], 0, ["-v,--verbose", "Enable verbose logging"], []),
            (["-x"], 2, [], ["-x"]),
            (["bogus"], 2, [], ["bogus"]),
            (["run", "extra"], 2, [], ["extra"]),
            (["usage", "now"], 2, [], ["now"]),
            (["run", "--quiet"], 2, [], ["--quiet"]),
            # The switch takes no value, in either spelling.
            (["run", "--verbose=0"], 2, [], ["--verbose"]),
            (["run", "--verbose=true"], 2, [], ["--verbose"]),
            (["run", "-v=1"], 2, [], ["=1"]),
            (["help", "bogus"], 2, [], ["bogus"]),
        ]
        for args, code, outs, errs in cases:
            with self.subTest(args=args):
                got_code, out, err = run_once(args, self.dir.path)
                self.assertEqual(got_code, code, err)
                for text in outs:
                    self.assertIn(text, out)
                for text in errs:
                    self.assertIn(text, err)
                if code == 0:
                    self.assertEqual(err, "")
                self.assertEqual(os.listdir(self.dir.path), [], "a parse-only command touched the folder")
        self.assertEqual(run_once(["--version"], self.dir.path)[1], "Corvane 1.1.0\n")


class InstanceLock(TempDirCase):
    def test_a_held_lock_ends_the_start_at_once(self):
        path = self.dir.join("delvora.lock")
        with open(path, "w") as f:
            f.write("keep me")
        with open(path, "r+") as holder:
            fcntl.lockf(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            code, out, err = run_once(["run"], self.dir.path)
        self.assertEqual((code, out, err), (1, "", LOCK_MESSAGE))
        with open(path) as f:
            self.assertEqual(f.read(), "keep me")
        self.assertEqual(sorted(os.listdir(self.dir.path)), ["delvora.lock"], "nothing else may be created")


def log_files(workdir):
    logs = os.path.join(workdir, "logs")
    found = []
    for month in sorted(os.listdir(logs)):
        for day in sorted(os.listdir(os.path.join(logs, month))):
            found.append(os.path.join(logs, month, day))
    return found


def migrated(cv):
    if cv.proc.poll() is not None:
        raise RuntimeError(f"corvane ended with {cv.proc.returncode}:\n{cv.stdout()}\n{cv.stderr()}")
    try:
        return cv.db.query("SELECT COUNT(*) AS n FROM schema_migrations")[0]["n"] == 2
    except sqlite3.Error:
        return False


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class ConsoleRun(unittest.TestCase):
    def corvane(self, cfg=None, env=None, args=("run",), no_color="1"):
        cv = Corvane(cfg if cfg is not None else test_config(), env=env, args=args)
        if no_color is None:
            cv.env.pop("NO_COLOR", None)
        else:
            cv.env["NO_COLOR"] = no_color
        cv.env.pop("CORVANE_LOG", None)
        if env:
            cv.env.update(env)
        self.addCleanup(cv.__exit__, None, None, None)
        return cv

    def test_run_opens_the_database_and_ends_on_ctrl_c(self):
        cv = self.corvane().start()
        cv.wait_for_log("Corvane is running. Press Ctrl+C to exit.")
        # A second start in the same folder is refused while the first runs.
        code, out, err = run_once(["run"], cv.workdir)
        self.assertEqual((code, out, err), (1, "", LOCK_MESSAGE))
        self.assertIsNone(cv.proc.poll(), "the first instance must keep running")
        self.assertEqual(cv.stop(), 0)

        out = cv.stdout()
        cfg = cv.cfg
        self.assertIn(f"All services launched (skeleton) admin_addr=127.0.0.1:{cfg['admin']['port']} "
                      f"pop3_port={cfg['pop3']['port']} smtp_port={cfg['smtp']['relay_port']}\n", out)
        messages = [line.split(": ", 1)[1] for line in out.splitlines() if LINE.match(line)
                    and line.split(": ", 1)[1] in ("Corvane starting...",
                                                   "Corvane is running. Press Ctrl+C to exit.",
                                                   "Received shutdown signal, stopping services...",
                                                   "Shutdown signal received, exiting...")]
        self.assertEqual(messages, ["Corvane starting...", "Corvane is running. Press Ctrl+C to exit.",
                                    "Received shutdown signal, stopping services...",
                                    "Shutdown signal received, exiting..."])
        self.assertNotIn("Configuration file not found", out)
        self.assertEqual(cv.stderr(), "")
        self.assertEqual(cv.db.query("SELECT COUNT(*) AS n FROM schema_migrations")[0]["n"], 2)
        self.assertEqual(read(os.path.join(cv.workdir, "delvora.lock")), "")

        # The day's file holds the same lines, and the next run on the same day appends.
        files = log_files(cv.workdir)
        self.assertEqual(len(files), 1)
        first_run = read(files[0])
        self.assertEqual(first_run, out)
        cv.start()
        common.wait_until(lambda: cv.stdout().count("Corvane is running") == 2, what="second start")
        self.assertEqual(cv.stop(), 0)
        files = log_files(cv.workdir)
        self.assertEqual(len(files), 1)
        self.assertTrue(read(files[0]).startswith(first_run))
        self.assertEqual(read(files[0]).count("Corvane starting..."), 2)

    def test_a_component_that_cannot_start_is_logged_and_the_run_goes_on(self):
        cfg = test_config(pop3={"enable_tls": False})
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("127.0.0.1", cfg["pop3"]["port"]))
            taken.listen()
            cv = self.corvane(cfg).start()
            cv.wait_for_log("Corvane is running. Press Ctrl+C to exit.")
            cv.wait_for_log("POP3 server stopped: ")
            self.assertIsNone(cv.proc.poll())
            self.assertEqual(cv.stop(), 0)
        # (The IMAP poller logs its failing cycles against the absent upstream.)
        stopped = [line for line in cv.stdout().splitlines() if " stopped: " in line]
        self.assertEqual(len(stopped), 1, cv.stdout())
        self.assertRegex(stopped[0], r" ERROR \d+: POP3 server stopped: ")
        self.assertIn("All services launched (skeleton)", cv.stdout())

    def test_log_file_name_format_and_colours(self):
        # NO_COLOR value -> colour codes on the console; the file never has them.
        for no_color, coloured in ((None, True), ("", True), ("1", False)):
            with self.subTest(no_color=no_color):
                cv = self.corvane(no_color=no_color).start()
                cv.wait_for_log("Press Ctrl+C to exit.")
                self.assertEqual(cv.stop(), 0)
                self.assertEqual(ESC in cv.stdout(), coloured)
                files = log_files(cv.workdir)
                self.assertEqual(len(files), 1)
                text = read(files[0])
                self.assertNotIn(ESC, text)
                lines = text.splitlines()
                self.assertTrue(lines)
                for line in lines:
                    self.assertRegex(line, LINE)
                # logs/<YYYY-MM>/<DD>.log names the UTC date of the start.
                year, month, day = LINE.match(lines[0]).group(1, 2, 3)
                self.assertEqual(os.path.relpath(files[0], cv.workdir),
                                 os.path.join("logs", f"{year}-{month}", f"{day}.log"))
                if coloured:
                    plain = re.sub(r"\x1b\[[0-9;]*m", "", cv.stdout()).splitlines()
                    # The same lines; a job that ends after the run has closed
                    # its log file (the poller's last cycle) reaches only the console.
                    self.assertEqual(plain[:len(lines)], lines)
                    shutdown = [n for n, line in enumerate(plain) if "Shutdown signal received" in line]
                    self.assertTrue(shutdown and shutdown[0] < len(lines), cv.stdout())

    def test_log_filter_variable_and_verbose(self):
        cases = [
            # env, args, "Corvane starting..." expected, warning expected on stderr
            ({"CORVANE_LOG": "error"}, ["run"], False, None),
            ({"CORVANE_LOG": "Corvane=warn"}, ["run"], False, None),
            ({"CORVANE_LOG": "Corvane::database=warn"}, ["run"], True, None),
            ({"CORVANE_LOG": "error"}, ["run", "--verbose"], True, None),
            ({"CORVANE_LOG": "error"}, ["run", "-v"], True, None),
            ({"CORVANE_LOG": "info,bogus=loud"}, ["run"], True, "bogus=loud"),
        ]
        for env, args, starting, warning in cases:
            with self.subTest(env=env, args=args):
                cv = self.corvane(env=env, args=args).start()
                # With INFO hidden, the migrated database tells that the run is up.
                common.wait_until(lambda: migrated(cv), what="migrated database")
                self.assertEqual(cv.stop(), 0)
                self.assertEqual("Corvane starting..." in cv.stdout(), starting)
                if warning:
                    self.assertIn(warning, cv.stderr())
                else:
                    self.assertEqual(cv.stderr(), "")

    def test_default_configuration_is_written_then_the_database_hint(self):
        # No configuration: the default is written and loaded. Its database
        # path names a folder here, so the run ends with the Brevin hint
        # before any component starts.
        work = WorkDir()
        self.addCleanup(work.cleanup)
        os.makedirs(work.join("data", "delvora.db"))
        code, out, err = run_once(["run"], work.path)
        self.assertEqual(code, 1, err)
        self.assertIn("Configuration file not found, creating default configuration...\n", out)
        self.assertIn("Default configuration created at: data/setting.json\n", out)
        with open(work.join("data", "setting.json"), encoding="utf-8") as f:
            written = json.load(f)
        self.assertEqual(written["database"]["path"], "data/delvora.db")
        self.assertEqual(written["admin"]["port"], 8080)
        self.assertNotIn("All services launched", out)
        self.assertTrue(err.startswith("Error: "), err)
        first, rest = err.split("\n", 1)
        self.assertIn("unable to open database file", first)
        self.assertEqual(rest, BREVIN_HINT)

    def test_failing_configurations(self):
        missing_key = test_config()
        del missing_key["imap"]["host"]
        cases = [
            # configuration (dict, raw text or None), env, expected in stdout
            ("missing key", missing_key, {}, None),
            ("not json", "{ not json", {}, None),
        ]
        for name, cfg, env, _ in cases:
            with self.subTest(name):
                work = WorkDir()
                self.addCleanup(work.cleanup)
                if isinstance(cfg, dict):
                    path = write_config(work.path, cfg)
                else:
                    os.makedirs(work.join("data"))
                    path = work.join("data", "setting.json")
                    with open(path, "w") as f:
                        f.write(cfg)
                before = read(path)
                code, out, err = run_once(["run"], work.path, env)
                self.assertEqual(code, 1, err)
                self.assertTrue(err.startswith("Error: "), err)
                self.assertNotIn("Database not found", err)
                self.assertEqual(read(path), before, "an invalid file is never replaced")
                self.assertNotIn("Configuration file not found", out)
                self.assertFalse(os.path.exists(work.join("data", "delvora.db")))

    def test_a_settings_save_writes_through_a_symlinked_configuration(self):
        from test_web_settings import full_form
        from web_settings_client import Console
        cv = self.corvane(test_config(pop3={"enable_tls": False}))
        layout = os.path.join(cv.workdir, "layout")
        os.makedirs(layout)
        link = os.path.join(cv.workdir, "data", "setting.json")
        os.replace(link, os.path.join(layout, "corvane.json"))
        os.symlink("../layout/corvane.json", link)
        cv.start()
        cv.wait_for_admin()
        console = Console(cv.cfg["admin"]["port"]).login()
        answer = console.post_form("/settings", full_form())
        self.assertEqual(answer.status, 303, answer.text)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.readlink(link), "../layout/corvane.json")
        with open(os.path.join(layout, "corvane.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["app"]["name"], "Acme Mail")
        self.assertEqual(sorted(os.listdir(layout)), ["corvane.json"])
        self.assertEqual(cv.stop(), 0)

    def test_configuration_elsewhere_still_creates_data(self):
        work = WorkDir()
        self.addCleanup(work.cleanup)
        elsewhere = WorkDir()
        self.addCleanup(elsewhere.cleanup)
        cfg = test_config(database={"path": os.path.join(elsewhere.path, "db", "corvane.db")})
        path = write_config(elsewhere.path, cfg, "conf/setting.json")
        cv = Corvane(False, workdir=work.path, env={"CORVANE_CONFIG": path})
        cv.cfg = cfg
        self.addCleanup(cv.__exit__, None, None, None)
        cv.start()
        cv.wait_for_log("Corvane is running")
        self.assertEqual(cv.stop(), 0)
        self.assertTrue(os.path.isdir(work.join("data")))
        self.assertFalse(os.path.exists(work.join("data", "setting.json")))
        self.assertTrue(os.path.isfile(os.path.join(elsewhere.path, "db", "corvane.db")))


FORGED_FROM = ("=?utf-8?q?Eve=0A2026-12-15T00:00:00.000000Z_ERROR_1:_Admin_password_reset?= <eve@example.com>")
DEFAULT_PASSWORD_WARNING = ("WARN", "The employee 'admin' still has the built-in default password: anybody who knows "
                            "it can read its mail over POP3 and send mail through the relay. Change it on the "
                            "Employees page of the admin console.")


class SharedHostRun(unittest.TestCase):
    """A run under umask 000 that fetches a mail with a forged From from a
    real Dovecot: everything it writes is the owner's alone, the mail makes
    one log line, and each start warns once about the default password."""

    USER = "office@corvane.test"

    def setUp(self):
        self.ca_dir = WorkDir(prefix="corvane-app-ca-")
        self.addCleanup(self.ca_dir.cleanup)
        ca = TestCA(self.ca_dir.path)
        self.dovecot = Dovecot(ca, users={self.USER: "secret"})
        self.dovecot.start()
        self.addCleanup(self.dovecot.__exit__, None, None, None)
        old = os.umask(0)
        self.addCleanup(os.umask, old)
        self.work = WorkDir(prefix="corvane-app-umask-")
        self.addCleanup(self.work.cleanup)
        os.chmod(self.work.path, 0o700)
        self.ca = ca

    def test_umask_000_forged_from_and_default_password(self):
        cfg = test_config(imap={"host": "127.0.0.1", "port": self.dovecot.imaps_port, "username": self.USER,
                                "password": "secret", "poll_interval": 1, "use_tls": False})
        # The configuration lives outside, so every file in the folder is Corvane's.
        config_path = write_config(self.ca_dir.path, cfg, "setting.json")
        cv = Corvane(False, workdir=self.work.path, env={"SSL_CERT_FILE": self.ca.ca_cert,
                                                        "CORVANE_CONFIG": config_path})
        cv.env.pop("CORVANE_LOG", None)
        self.addCleanup(cv.__exit__, None, None, None)
        cv.prepare()
        cv.db.add_employee("admin", "tulip")
        raw = (f"From: {FORGED_FROM}\r\nTo: {self.USER}\r\nSubject: hello\r\nMessage-ID: <forged@example.com>\r\n"
               "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
               "--b\r\nContent-Type: text/plain\r\n\r\nHi\r\n"
               "--b\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
               "Content-Disposition: attachment; filename=\"a.pdf\"\r\n\r\nJVBERi0xLjQK\r\n--b--\r\n").encode()
        self.dovecot.append(self.USER, raw)
        for start in (1, 2):
            cv.start()
            cv.wait_for_log("Stored mail from" if start == 1 else "Corvane is running", 30)
            if start == 1:  # the state file is written after the batch that stored the mail
                state = os.path.join(self.work.path, "data", "imap_state.json")
                common.wait_until(lambda: os.path.exists(state), 15, what="state file")
            common.wait_until(lambda: cv.stdout().count(DEFAULT_PASSWORD_WARNING[1]) >= start, 15, what="warning")
            self.assertEqual(cv.stop(), 0)

        out = cv.stdout()
        warnings = [line for line in out.splitlines() if DEFAULT_PASSWORD_WARNING[1] in line]
        self.assertEqual(len(warnings), 2, out)
        for line in warnings:
            self.assertRegex(line, r"^\S+Z  WARN \d+: ")
        forged = [line for line in out.splitlines() if "Admin password reset" in line]
        self.assertEqual(len(forged), 1, out)
        self.assertIn("Stored mail from ", forged[0])
        self.assertIn("Eve\\n2026-12-15T00:00:00.000000Z ERROR 1: Admin password reset", forged[0])
        [log_file] = log_files(self.work.path)
        self.assertFalse(any(line.startswith("2026-12-15T00:00:00.000000Z") for line in read(log_file).splitlines()))

        # Made under umask 000, yet every folder is 0700 and every file 0600.
        seen = set()
        for folder, dirs, files in os.walk(self.work.path):
            if folder != self.work.path:
                self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700, folder)
            for name in files:
                if name in ("corvane.stdout", "corvane.stderr"):  # the test's own
                    continue
                path = os.path.join(folder, name)
                seen.add(os.path.relpath(path, self.work.path).split(os.sep)[0] + "/" + os.path.splitext(name)[1])
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o600, path)
        for kind in ("data/.db", "data/.json", "emails/.eml", "logs/.log", "delvora.lock/.lock"):
            self.assertIn(kind, seen)


if __name__ == "__main__":
    unittest.main()
