"""The service commands and the service run, end to end: the real corvane
executable installs, starts, queries, stops and removes itself through the
service-control layer, whose registry lives in a temporary CORVANE_SCM_ROOT."""

import glob
import json
import os
import poplib
import shutil
import signal
import smtplib
import socket
import subprocess
import threading
import time
import unittest

from fixtures.common import (CORVANE_BIN, Corvane, WorkDir, free_port, test_config, wait_for_port, wait_until,
                             write_config)
from fixtures.faults import SilentPeer
from fixtures.smtp_upstream import SmtpUpstream
from fixtures.tls import TestCA

NOT_RUNNING = "Error: IO error in winapi call\n\nCaused by:\n    The service has not been started. (os error 1062)\n"


class ServiceFixture(unittest.TestCase):
    def setUp(self):
        self.work = WorkDir(prefix="corvane-service-")
        self.root = self.work.join("scm")
        self.system = os.path.join(self.root, "system")
        os.makedirs(self.system)
        # The boot unit goes to a folder of the test, never the host's.
        self.units = self.work.join("units")
        self.env = dict(os.environ, CORVANE_SCM_ROOT=self.root, NO_COLOR="1", CORVANE_SYSTEMD_UNIT_DIR=self.units)
        for name in ("CORVANE_CONFIG", "DELVORA_CONFIG", "CORVANE_LOG"):
            self.env.pop(name, None)
        self.exe = CORVANE_BIN

    def tearDown(self):
        try:
            if os.path.exists(self.record_path()):
                self.cli("stop")
            for pid in self.service_pids():
                self.wait_gone(pid)
        finally:
            self.work.cleanup()

    # ---- helpers --------------------------------------------------------

    def cli(self, *args, env=None):
        return subprocess.run([self.exe, *args], env=env or self.env, cwd=self.work.path,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)

    def record_path(self):
        return os.path.join(self.root, "services", "Corvane.json")

    def record(self):
        with open(self.record_path(), encoding="utf-8") as f:
            return json.load(f)

    def read(self, *parts):
        path = os.path.join(self.root, *parts)
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def events(self):
        return self.read("log", "Corvane.events")

    def service_pids(self):
        pids = set()
        for line in self.events().splitlines():
            for word in line.split():
                if word.startswith("pid="):
                    pids.add(int(word[4:]))
        return pids

    def wait_gone(self, pid, timeout=15.0):
        """Waits for a service process this test started to end; kills it by pid if it does not."""
        def gone():
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return True
            with open(f"/proc/{pid}/stat") as f:
                return f.read().split()[2] == "Z"
        try:
            wait_until(gone, timeout, what=f"end of service process {pid}")
        except TimeoutError:
            os.kill(pid, signal.SIGKILL)
            raise

    def status_line(self):
        r = self.cli("status")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def wait_for_status(self, name):
        wait_until(lambda: self.status_line() == f"Service status: {name}", 20, what=f"status {name}")

    def wait_for_events(self, text):
        return wait_until(lambda: text in self.events(), 20, what=f"event {text!r}")

    def log_text(self):
        out = ""
        for path in sorted(glob.glob(os.path.join(self.system, "logs", "*", "*.log"))):
            with open(path, encoding="utf-8", errors="replace") as f:
                out += f.read()
        return out

    def wait_for_log(self, text):
        return wait_until(lambda: text in self.log_text(), 20, what=f"log line {text!r}")

    def request(self, line):
        """One request on the service process's control socket; the reply as numbers."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(os.path.join(self.root, "run", "Corvane.sock"))
            s.sendall(line.encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(256)
                if not chunk:
                    break
                data += chunk
        fields = [int(x) for x in data.split()]
        return {"error": fields[0], "answer": fields[1], "state": fields[3], "accepted": fields[4]}

    def install(self):
        r = self.cli("install")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def assert_ok(self, r, line):
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout, line + "\n")


class ServiceLifecycleTest(ServiceFixture):
    def test_install_start_stop_uninstall(self):
        cfg = test_config(pop3={"enable_tls": False})
        write_config(self.system, cfg)

        r = self.install()
        self.assertEqual(r.stdout, "\n".join([
            "Installing Corvane service...",
            "Note: Administrator privileges are required to install Windows services.",
            "",
            "Corvane service installed successfully!",
            "",
            "Service management commands:",
            "  Start service: net start Corvane",
            "  Stop service:  net stop Corvane",
            "  Check status: Corvane.exe status",
            "  Uninstall:    Corvane.exe uninstall",
        ]) + "\n")
        record = self.record()
        self.assertEqual(record, {
            "name": "Corvane", "display_name": "Corvane Email Forwarding Service",
            "description": "Enterprise Email Intelligent Forwarding and Distribution System",
            "service_type": 16, "start_type": 2, "error_control": 1,
            "command_line": f"{self.exe} service", "account": "LocalSystem"})

        r = self.install()
        self.assertIn("Service 'Corvane' already exists.\n\nTo reinstall the service:\n", r.stdout)
        self.assertTrue(r.stdout.endswith("  Check status: Corvane.exe status\n"), r.stdout)
        self.assertEqual(self.record(), record)

        self.assertEqual(self.status_line(), "Service status: Stopped")
        r = self.cli("stop")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", NOT_RUNNING))

        self.assert_ok(self.cli("start"), "Corvane service started successfully!")
        r = self.cli("start")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "Error: IO error in winapi call\n\nCaused by:\n"
                                   "    An instance of the service is already running. (os error 1056)\n")
        self.wait_for_status("Running")
        self.wait_for_log("All services launched in service mode")
        log = self.log_text()
        self.assertIn("Corvane service starting...", log)
        self.assertIn(f"pop3_port={cfg['pop3']['port']}", log)
        self.assertNotIn("Press Ctrl+C", log)
        # The service serves POP3 from the configuration in the system folder.
        wait_for_port(cfg["pop3"]["port"])
        pop = poplib.POP3("127.0.0.1", cfg["pop3"]["port"], timeout=10)
        self.assertTrue(pop.getwelcome().startswith(b"+OK"), pop.getwelcome())
        pop.quit()

        # The handler answers INTERROGATE and refuses PAUSE; the manager
        # itself refuses PAUSE, which the service does not accept.
        self.assertEqual(self.request("deliver 4")["answer"], 0)
        self.assertEqual(self.request("deliver 2")["answer"], 120)
        self.assertEqual(self.request("control 2")["error"], 1052)
        interrogated = self.request("control 4")
        self.assertEqual((interrogated["error"], interrogated["state"], interrogated["accepted"]), (0, 4, 1))
        self.assertEqual(self.status_line(), "Service status: Running")

        self.assert_ok(self.cli("stop"), "Corvane service stopped successfully!")
        self.wait_for_status("Stopped")
        self.wait_for_events("process_exit")
        self.assertIn("Service stop signal received\n", self.read("log", "Corvane.stdout"))
        events = self.events()
        self.assertLess(events.index("state=Running controls_accepted=1"),
                        events.index("state=Stopped controls_accepted=0 win32_exit_code=0"))
        self.assertIn("process_exit code=0\n", events)
        self.assertEqual(self.read("log", "Corvane.stderr"), "")

        r = self.cli("stop")
        self.assertEqual((r.returncode, r.stderr), (1, NOT_RUNNING))

        unit = os.path.join(self.units, "corvane.service")
        with open(unit, encoding="utf-8") as f:
            self.assertIn(f'ExecStart="{self.exe}" start\n', f.read())
        self.assertTrue(os.path.islink(os.path.join(self.units, "multi-user.target.wants", "corvane.service")))
        self.assert_ok(self.cli("uninstall"), "Corvane service uninstalled successfully!")
        self.assertFalse(os.path.exists(self.record_path()))
        self.assertFalse(os.path.lexists(unit))
        self.assertEqual(os.listdir(os.path.join(self.units, "multi-user.target.wants")), [])
        r = self.cli("status")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, "", "Failed to get service status: IO error in winapi call\n"))
        r = self.cli("start")
        self.assertEqual((r.returncode, r.stderr), (1, "Error: IO error in winapi call\n\nCaused by:\n"
                         "    The specified service does not exist as an installed service. (os error 1060)\n"))

    def test_service_by_hand_fails(self):
        r = self.cli("service")
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(r.stderr, "Error: IO error in winapi call\n\nCaused by:\n"
                                   "    The service process could not connect to the service controller. (os error 1063)\n")

    def test_commands_without_a_service(self):
        for command in ("stop", "uninstall"):
            r = self.cli(command)
            self.assertEqual(r.returncode, 1, command)
            self.assertIn("(os error 1060)", r.stderr)
        r = self.cli("status")
        self.assertEqual((r.returncode, r.stderr), (0, "Failed to get service status: IO error in winapi call\n"))


class ServiceRunTest(ServiceFixture):
    def test_path_with_space_config_variable_taken_port_and_shutdown(self):
        folder = self.work.join("with space")
        os.makedirs(folder)
        self.exe = os.path.join(folder, "corvane")
        shutil.copy2(CORVANE_BIN, self.exe)
        # The POP3 port is taken: that component ends, the service runs on.
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(taken.close)
        taken.bind(("0.0.0.0", free_port()))
        taken.listen(1)
        cfg = test_config(pop3={"enable_tls": False, "port": taken.getsockname()[1]})
        config_path = write_config(self.work.path, cfg, "elsewhere/corvane.json")
        self.env["DELVORA_CONFIG"] = config_path

        self.install()
        self.assertEqual(self.record()["command_line"], f"\"{self.exe}\" service")
        self.assert_ok(self.cli("start"), "Corvane service started successfully!")
        self.wait_for_status("Running")
        self.wait_for_log("All services launched in service mode")
        self.assertIn(f"pop3_port={cfg['pop3']['port']}", self.log_text())
        # The configuration came from the variable: nothing was written in the system folder.
        self.assertFalse(os.path.exists(os.path.join(self.system, "data", "setting.json")))
        self.wait_for_log("POP3 server stopped: ")
        self.assertEqual(self.status_line(), "Service status: Running")

        # SHUTDOWN is not implemented, but it releases the stop channel, which stops the service.
        self.assertEqual(self.request("deliver 5")["answer"], 120)
        self.wait_for_status("Stopped")
        self.wait_for_events("process_exit code=0")
        self.assertIn("Service stop signal received\n", self.read("log", "Corvane.stdout"))

    def test_uninstall_of_a_running_service(self):
        write_config(self.system, test_config(pop3={"enable_tls": False}))
        self.install()
        self.assert_ok(self.cli("start"), "Corvane service started successfully!")
        self.wait_for_status("Running")
        self.assert_ok(self.cli("uninstall"), "Corvane service uninstalled successfully!")
        self.wait_for_events("process_exit code=0")
        self.assertIn("Service stop signal received\n", self.read("log", "Corvane.stdout"))
        r = self.cli("status")
        self.assertEqual((r.returncode, r.stderr), (0, "Failed to get service status: IO error in winapi call\n"))

    def test_database_that_cannot_be_opened(self):
        # "data" is the folder the start-up creates, so it cannot be the database.
        write_config(self.system, test_config(database={"path": "data"}))
        self.install()
        self.assert_ok(self.cli("start"), "Corvane service started successfully!")
        self.wait_for_events("process_exit")
        events = self.events()
        self.assertLess(events.index("state=Running"), events.index("state=Stopped"))
        self.assertIn("process_exit code=0\n", events)
        stderr = self.read("log", "Corvane.stderr")
        self.assertTrue(stderr.startswith("Application error: "), stderr)
        self.assertIn("unable to open database file", stderr)
        self.assertNotIn("Service stop signal received", self.read("log", "Corvane.stdout"))
        log = self.log_text()
        self.assertIn("Corvane service starting...", log)
        self.assertNotIn("All services launched in service mode", log)
        self.assertEqual(self.status_line(), "Service status: Stopped")

    def test_lock_held_by_a_console_run(self):
        cfg = test_config(pop3={"enable_tls": False})
        with Corvane(cfg, workdir=self.system, env={"CORVANE_SCM_ROOT": self.root}) as console:
            console.wait_for_log("Corvane is running")
            log_before = self.log_text()
            self.install()
            self.assert_ok(self.cli("start"), "Corvane service started successfully!")
            self.wait_for_events("process_exit")
            self.assertEqual(console.stop(), 0)
        events = self.events()
        self.assertIn("state=Running", events)
        self.assertNotIn("state=Stopped", events)
        self.assertIn("process_exit code=1\n", events)
        self.assertEqual(self.read("log", "Corvane.stderr"),
                         "Corvane is already running. Only one instance is allowed.\n")
        self.assertNotIn("Corvane service starting...", self.log_text())
        self.assertTrue(self.log_text().startswith(log_before))
        self.assertEqual(self.status_line(), "Service status: Stopped")


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split()[2] != "Z"
    except FileNotFoundError:
        return False


NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]


class ServiceOnASharedHostTest(ServiceFixture):
    def setUp(self):
        super().setUp()
        # Other users may pass through the test's folders to the registry.
        os.chmod(self.work.path, 0o711)

    def as_nobody(self, *args):
        return subprocess.run(NOBODY + list(args), env=self.env, cwd="/", stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def test_other_users_read_the_status_only_and_files_are_owner_only(self):
        # Prepared outside the registry, so that the service makes every folder in it.
        self.env["DELVORA_CONFIG"] = write_config(self.work.path, test_config(pop3={"enable_tls": False}),
                                                  "prepared/setting.json")
        old_umask = os.umask(0)
        try:
            self.install()
            self.assert_ok(self.cli("start"), "Corvane service started successfully!")
        finally:
            os.umask(old_umask)
        self.wait_for_status("Running")
        self.wait_for_log("All services launched in service mode")

        r = self.as_nobody(self.exe, "status")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "Service status: Running\n", ""))
        for command in ("stop", "start", "uninstall"):
            r = self.as_nobody(self.exe, command)
            self.assertEqual(r.returncode, 1, command)
            self.assertIn("Access is denied. (os error 5)", r.stderr, command)
        # Straight at the socket: a stop is refused, a query answered.
        sock = os.path.join(self.root, "run", "Corvane.sock")
        probe = ("import socket,sys\n"
                 "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode()+b'\\n')\n"
                 "print(s.recv(256).decode().split()[0])\n")
        self.assertEqual(self.as_nobody("/usr/bin/python3", "-c", probe, sock, "control 1").stdout, "5\n")
        self.assertEqual(self.as_nobody("/usr/bin/python3", "-c", probe, sock, "control 4").stdout, "0\n")
        # No lock to take, no log to replace, nothing to read.
        for path in ("run/Corvane.lock", "run/Corvane.process", "log/Corvane.stdout", "services/Corvane.json"):
            r = self.as_nobody("/usr/bin/flock", "-n", os.path.join(self.root, path), "true")
            self.assertNotEqual(r.returncode, 0, path)
        for folder in ("system/logs", "system/data", "log", "run", "services", ""):
            target = os.path.join(self.root, folder, "planted")
            r = self.as_nobody("/bin/ln", "-s", "/etc/shadow", target)
            self.assertNotEqual(r.returncode, 0, folder)
            self.assertFalse(os.path.lexists(target))
        self.assertEqual(self.status_line(), "Service status: Running")

        # Made under umask 000, yet every folder is 0700 (0711 where others
        # pass to the socket) and every file 0600.
        passable = {self.root, os.path.join(self.root, "run"), os.path.join(self.root, "services")}
        for folder, dirs, files in os.walk(self.root):
            mode = os.stat(folder).st_mode & 0o777
            self.assertEqual(mode, 0o711 if folder in passable else 0o700, folder)
            for name in files:
                path = os.path.join(folder, name)
                if name == "Corvane.sock":
                    continue
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o600, path)
        self.assert_ok(self.cli("stop"), "Corvane service stopped successfully!")

    def test_restart_during_a_stalled_imap_conversation(self):
        # An upstream that accepts and never answers.
        upstream = SilentPeer().start()
        self.addCleanup(upstream.close)
        cfg = test_config(pop3={"enable_tls": False}, imap={"port": upstream.port, "poll_interval": 1})
        write_config(self.system, cfg)
        self.install()
        self.assert_ok(self.cli("start"), "Corvane service started successfully!")
        wait_for_port(cfg["pop3"]["port"])
        wait_until(lambda: upstream.accepted >= 1, 20, what="the IMAP conversation")
        first = self.service_pids()

        stopping = subprocess.Popen([self.exe, "stop"], env=self.env, cwd=self.work.path, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # The listeners close at once, while the process finishes its conversation.
            def pop3_closed():
                try:
                    socket.create_connection(("127.0.0.1", cfg["pop3"]["port"]), timeout=1).close()
                    return False
                except OSError:
                    return True
            wait_until(pop3_closed, 20, what="the POP3 listener closing")
            self.wait_for_status("Stopped")
            r = self.cli("start")
            self.assertEqual((r.returncode, r.stderr), (1, "Error: IO error in winapi call\n\nCaused by:\n"
                             "    An instance of the service is already running. (os error 1056)\n"))
            self.assertIsNone(stopping.poll(), "stop answered before the process ended")
            upstream.close()  # the conversation fails now, and the process ends
            out, err = stopping.communicate(timeout=60)
        finally:
            if stopping.poll() is None:
                stopping.kill()
                stopping.wait()
        self.assertEqual((stopping.returncode, out, err), (0, "Corvane service stopped successfully!\n", ""))
        self.assertIn("process_exit code=0", self.events())
        for pid in first:
            self.assertFalse(alive(pid), pid)

        self.assert_ok(self.cli("start"), "Corvane service started successfully!")
        self.wait_for_status("Running")
        wait_for_port(cfg["pop3"]["port"])
        pop = poplib.POP3("127.0.0.1", cfg["pop3"]["port"], timeout=10)
        self.assertTrue(pop.getwelcome().startswith(b"+OK"))
        pop.quit()
        self.assertEqual(len([pid for pid in self.service_pids() if alive(pid)]), 1, self.events())
        self.assertNotIn("Address already in use", self.log_text())
        self.assert_ok(self.cli("stop"), "Corvane service stopped successfully!")

    def test_a_registry_root_too_long_for_the_socket_is_refused_at_install(self):
        self.env["CORVANE_SCM_ROOT"] = long_root = os.path.join(self.root, "r" * 110)
        r = self.cli("install")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Service installation failed.\n\nManual installation:\n", r.stdout)
        self.assertIn("- Verify the executable path is correct\n", r.stdout)
        socket_path = os.path.join(long_root, "run", "Corvane.sock")
        self.assertEqual(r.stderr, "Error: IO error in winapi call\n\nCaused by:\n    0: Installation failed\n"
                         f"    1: The control socket {socket_path} would be {len(socket_path)} bytes long, more "
                         "than the 107 a local socket allows: choose a shorter CORVANE_SCM_ROOT (os error 206)\n")
        self.assertFalse(os.path.exists(os.path.join(long_root, "services", "Corvane.json")))


# A user id that no account on the test host has.
STRANGER = 4242
SETPRIV_STRANGER = ["setpriv", f"--reuid={STRANGER}", f"--regid={STRANGER}", "--clear-groups", "--"]


class ServiceRegistryTrustTest(ServiceFixture):
    """A registry that somebody other than root could have written is used
    for nothing: every command refuses it, naming the path and the reason,
    and runs, creates and changes nothing there."""

    def setUp(self):
        super().setUp()
        os.chmod(self.work.path, 0o711)
        self.marker = self.work.join("planted-command-ran")
        # Where a planted log/ link points: its mode must stay.
        self.target = self.work.join("target")
        os.mkdir(self.target, 0o755)

    def plant_record(self, root):
        os.makedirs(os.path.join(root, "services"), exist_ok=True)
        with open(os.path.join(root, "services", "Corvane.json"), "w", encoding="utf-8") as f:
            json.dump({"name": "Corvane", "display_name": "Corvane", "description": "", "service_type": 16,
                       "start_type": 2, "error_control": 1, "account": "LocalSystem",
                       "command_line": f'/bin/sh -c "id > {self.marker}"'}, f)

    def snapshot(self):
        """(path, mode, owner) of everything in the registry and of the link target."""
        seen = []
        for folder in (self.root, self.target):
            for top, dirs, files in os.walk(folder):
                for name in [""] + dirs + files:
                    st = os.lstat(os.path.join(top, name))
                    seen.append((os.path.join(top, name), st.st_mode, st.st_uid))
        return sorted(seen)

    def test_registries_another_user_could_write_are_refused(self):
        root = self.root
        record = os.path.join(root, "services", "Corvane.json")

        def planted_record():
            self.plant_record(root)
            os.chown(record, STRANGER, STRANGER)
            return f"{record} is owned by uid {STRANGER}, not by root"

        def symlinked_log():
            self.plant_record(root)
            os.symlink(self.target, os.path.join(root, "log"))
            return f"{root}/log is a symbolic link"

        def group_writable_root():
            self.plant_record(root)
            os.chmod(root, 0o771)
            return f"{root} is writable by its group"

        def record_is_a_link():
            self.plant_record(root)
            os.rename(record, self.work.join("elsewhere.json"))
            os.symlink(self.work.join("elsewhere.json"), record)
            return f"{record} is a symbolic link"

        def made_by_another_user():
            # A stranger made the registry in a folder anybody may write to,
            # with a record and a log/ link of their choosing.
            shared = self.work.join("shared")
            os.mkdir(shared)
            os.chmod(shared, 0o1777)
            self.env["CORVANE_SCM_ROOT"] = planted = os.path.join(shared, "scm")
            script = ("import json, os, sys\n"
                      "root, marker, target = sys.argv[1:]\n"
                      "os.makedirs(os.path.join(root, 'services'))\n"
                      "os.symlink(target, os.path.join(root, 'log'))\n"
                      "json.dump({'name': 'Corvane', 'display_name': 'Corvane', 'description': '',"
                      " 'service_type': 16, 'start_type': 2, 'error_control': 1, 'account': 'LocalSystem',"
                      " 'command_line': f'/bin/sh -c \"id > {marker}\"'},"
                      " open(os.path.join(root, 'services', 'Corvane.json'), 'w'))\n")
            r = subprocess.run(SETPRIV_STRANGER + ["/usr/bin/python3", "-c", script, planted, self.marker,
                                                   self.target], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            return f"{planted} is owned by uid {STRANGER}, not by root"

        for case in (planted_record, symlinked_log, group_writable_root, record_is_a_link, made_by_another_user):
            with self.subTest(case.__name__):
                shutil.rmtree(root)
                os.makedirs(root)
                reason = case()
                before = self.snapshot()
                refusal = f"Unsafe service registry: {reason} (os error 5)"
                for command in ("start", "stop", "uninstall"):
                    r = self.cli(command)
                    self.assertEqual((r.returncode, r.stdout, r.stderr),
                                     (1, "", f"Error: IO error in winapi call\n\nCaused by:\n    {refusal}\n"),
                                     command)
                r = self.cli("status")
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (0, "", "Failed to get service status: IO error in winapi call\n\n"
                                         f"Caused by:\n    {refusal}\n"))
                r = self.cli("install")
                self.assertEqual(r.returncode, 1)
                self.assertIn("Manual installation:", r.stdout)
                self.assertTrue(r.stderr.endswith(f"    0: Installation failed\n    1: {refusal}\n"), r.stderr)
                time.sleep(0.3)  # a command started by mistake would have written by now
                self.assertFalse(os.path.exists(self.marker))
                self.assertEqual(self.snapshot(), before)
                self.assertFalse(os.listdir(self.units) if os.path.isdir(self.units) else [])
                self.env["CORVANE_SCM_ROOT"] = root

    def test_a_registry_of_the_callers_own_is_used_when_not_root(self):
        # Somebody without root keeps a registry of their own in their folder.
        home = self.work.join("home")
        os.mkdir(home)
        os.chown(home, STRANGER, STRANGER)
        env = dict(self.env, CORVANE_SCM_ROOT=os.path.join(home, "scm"), CORVANE_SYSTEMD_UNIT_DIR=home + "/units")
        r = subprocess.run(SETPRIV_STRANGER + [self.exe, "install"], env=env, cwd="/", capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = subprocess.run(SETPRIV_STRANGER + [self.exe, "status"], env=env, cwd="/", capture_output=True,
                           text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "Service status: Stopped\n", ""))
        # Root trusts nobody else's registry.
        r = self.cli("status", env=env)
        self.assertIn(f"{home}/scm is owned by uid {STRANGER}, not by root", r.stderr)


class ServiceControlSocketTest(ServiceFixture):
    def test_slow_clients_delay_nobody_and_are_dropped_after_two_seconds(self):
        write_config(self.system, test_config(pop3={"enable_tls": False}))
        self.install()
        self.assert_ok(self.cli("start"), "Corvane service started successfully!")
        self.wait_for_status("Running")
        path = os.path.join(self.root, "run", "Corvane.sock")

        # More idle connections than the socket serves at once, and one
        # client that sends a byte every 0.3 s and never ends its line.
        idle = []
        for _ in range(40):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            idle.append(s)
        trickler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        trickler.connect(path)
        connected = time.monotonic()
        dropped = []

        def trickle():
            while time.monotonic() - connected < 10:
                try:
                    trickler.sendall(b"s")
                except OSError:
                    break
                trickler.settimeout(0.3)
                try:
                    if trickler.recv(64) == b"":
                        dropped.append(time.monotonic() - connected)
                        return
                except socket.timeout:
                    pass
                except OSError:
                    dropped.append(time.monotonic() - connected)
                    return

        thread = threading.Thread(target=trickle, daemon=True)
        thread.start()
        try:
            time.sleep(0.4)
            self.assertEqual(self.status_line(), "Service status: Running")
            self.assertEqual(self.request("status")["state"], 4)
            # Both answered while the slow client was still connected.
            self.assertEqual(dropped, [])
            thread.join(15)
            self.assertEqual(len(dropped), 1, "the slow client was never dropped")
            self.assertGreaterEqual(dropped[0], 1.9)
            self.assertEqual(self.request("control 1")["error"], 0)
        finally:
            trickler.close()
            for s in idle:
                s.close()
        self.wait_for_status("Stopped")


UPSTREAM_USER = "office@corp.example"
UPSTREAM_PASSWORD = "upstream-pw"


class StopDuringRelayTest(ServiceFixture):
    """A stop (service stop, console Ctrl+C) while the upstream server holds
    its reply to RCPT or to the final ".": the stop waits for the send, the
    client gets its reply, and the upstream has the mail once or not at all,
    as the reply says."""

    # (where the upstream holds, its reply then, the client's reply code, mails upstream)
    CASES = (("rcpt", None, 250, 1), ("data", None, 250, 1), ("rcpt", "451 4.3.0 Try later", 451, 0))

    def setUp(self):
        super().setUp()
        self.ca = TestCA(self.work.join("ca"))
        self.upstream = SmtpUpstream(self.ca, username=UPSTREAM_USER, password=UPSTREAM_PASSWORD).start()
        self.addCleanup(self.upstream.stop)

    def prepared(self, workdir):
        """Configuration of a Corvane in `workdir` relaying to the upstream, its database made, with alice."""
        cfg = test_config(pop3={"enable_tls": False},
                          smtp={"host": "localhost", "port": self.upstream.port, "username": UPSTREAM_USER,
                                "password": UPSTREAM_PASSWORD, "from_address": "no-reply@corp.example",
                                "display_name": "Corvane Office"})
        cv = Corvane(cfg, workdir=workdir, env={"SSL_CERT_FILE": self.ca.ca_cert})
        cv.prepare()
        cv.db.add_employee("alice", "alice-pw", "Alice")
        return cv

    def send_in_background(self, port, subject):
        """Starts one mail through the relay; the returned list gets its reply code."""
        replies = []

        def send():
            try:
                with smtplib.SMTP("127.0.0.1", port, timeout=90) as client:
                    client.login("alice", "alice-pw")
                    client.sendmail("alice@corp.example", ["bob@example.org"],
                                    f"From: alice@corp.example\r\nSubject: {subject}\r\n\r\nBody.\r\n")
                replies.append(250)
            except smtplib.SMTPResponseException as e:
                replies.append(e.smtp_code)
            except (OSError, smtplib.SMTPException) as e:
                replies.append(repr(e))

        thread = threading.Thread(target=send, daemon=True)
        thread.start()
        return thread, replies

    def check_stop_waits(self, stop, ended, port, subject, case):
        """Runs one case: a mail held upstream, `stop()`, then the release;
        `ended()` waits for the end of the stop and gives what it said."""
        hold, release_reply, code, mails = case
        before = len(self.upstream.received())
        self.upstream.hold_at(hold)
        thread, replies = self.send_in_background(port, subject)
        self.assertTrue(self.upstream.holding.wait(20), "the upstream send never began")
        stopping = stop()
        time.sleep(0.5)
        # The stop waits for the send, and the client still waits for its reply.
        self.assertIsNone(stopping.poll(), "the stop did not wait for the upstream send")
        self.assertEqual(replies, [])
        # Meanwhile the listeners are closed: no new session can begin.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
        self.upstream.release(release_reply)
        result = ended(stopping)
        thread.join(30)
        self.assertEqual(replies, [code])
        got = [m for m in self.upstream.received()[before:] if m.message["Subject"] == subject]
        self.assertEqual(len(got), mails)
        self.upstream.hold_at(None)
        return result

    def test_service_stop_finishes_the_running_send(self):
        self.env["SSL_CERT_FILE"] = self.ca.ca_cert
        cfg = self.prepared(self.system).cfg
        self.install()
        for n, case in enumerate(self.CASES):
            with self.subTest(case=case):
                self.assert_ok(self.cli("start"), "Corvane service started successfully!")
                wait_for_port(cfg["smtp"]["relay_port"])

                def stop():
                    return subprocess.Popen([self.exe, "stop"], env=self.env, cwd=self.work.path,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True)

                def ended(stopping):
                    out, err = stopping.communicate(timeout=60)
                    return stopping.returncode, out, err

                self.assertEqual(self.check_stop_waits(stop, ended, cfg["smtp"]["relay_port"], f"service {n}", case),
                                 (0, "Corvane service stopped successfully!\n", ""))

    def test_ctrl_c_finishes_the_running_send(self):
        cv = self.prepared(self.work.join("console"))
        port = cv.cfg["smtp"]["relay_port"]
        for n, case in enumerate(self.CASES):
            with self.subTest(case=case):
                cv.start()
                self.addCleanup(cv.__exit__, None, None, None)
                wait_for_port(port, proc=cv.proc)

                def stop():
                    cv.proc.send_signal(signal.SIGINT)
                    return cv.proc

                self.assertEqual(self.check_stop_waits(stop, lambda p: p.wait(60), port, f"console {n}", case), 0)


if __name__ == "__main__":
    unittest.main()
