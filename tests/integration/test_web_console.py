"""The admin web console over HTTP, through a real `corvane run`: routes,
login guard, extraction answers, static files, the session cookie and the
lock-out sequence with the rows it writes."""

import datetime
import http.client
import os
import re
import shutil
import socket
import unittest

from fixtures.common import Corvane, SOURCE_DIR, test_config, wait_for_port


CONSOLE_PASSWORD_WARNING = ("The admin console still has the built-in default password (admin.password): anybody "
                            "who can reach the console can log in and read all mail and settings.")


class Console:
    def __init__(self, cfg, version="1.1.0"):
        cfg["app"]["version"] = version
        self.cv = Corvane(cfg)
        shutil.copytree(os.path.join(SOURCE_DIR, "static"), os.path.join(self.cv.workdir, "static"))
        self.port = cfg["admin"]["port"]

    def start(self):
        self.cv.start()
        self.cv.wait_for_log("Admin server listening")
        wait_for_port(self.port, proc=self.cv.proc)

    def request(self, method, path, body=None, headers=None, cookie=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        h = dict(headers or {})
        if cookie:
            h["Cookie"] = "id=" + cookie
        if body is not None and "Content-Type" not in h:
            h["Content-Type"] = "application/x-www-form-urlencoded"
        conn.request(method, path, body=body, headers=h)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, r, data.decode("utf-8", "replace")

    def login(self, user="admin", password="tulip"):
        status, r, _ = self.request("POST", "/login", f"username={user}&password={password}")
        assert status == 303, status
        return re.match(r"id=([^;]+);", r.getheader("Set-Cookie")).group(1)


class RoutesAndSessions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.c = Console(test_config(admin={"password": "s3cret-tulip"}), version="1.1.0<b>'x'")
        cls.c.start()
        cls.cookie = cls.c.login(password="s3cret-tulip")

    @classmethod
    def tearDownClass(cls):
        cls.c.cv.stop()
        cls.c.cv.__exit__(None, None, None)

    def test_route_matrix(self):
        cases = [  # method, path, logged in, status, Location / Allow
            ("GET", "/", False, 303, "/login"),
            ("GET", "/", True, 303, "/login"),
            ("GET", "/health", False, 200, None),
            ("POST", "/health", False, 405, "GET,HEAD"),
            ("POST", "/health", True, 405, "GET,HEAD"),
            ("GET", "/login", False, 200, None),
            ("GET", "/dashboard", False, 303, "/login"),
            ("GET", "/dashboard", True, 200, None),
            ("POST", "/dashboard", False, 303, "/login"),
            ("POST", "/dashboard", True, 405, "GET,HEAD"),
            ("GET", "/mails", False, 303, "/login"),
            ("GET", "/mails", True, 404, None),
            ("GET", "/employees/1/delete", True, 404, None),
            ("POST", "/static/css/app.css", False, 405, "GET,HEAD"),
        ]
        for method, path, logged_in, status, extra in cases:
            with self.subTest(method=method, path=path, logged_in=logged_in):
                got, r, body = self.c.request(method, path, cookie=self.cookie if logged_in else None)
                self.assertEqual(got, status)
                if status == 303:
                    self.assertEqual(r.getheader("Location"), extra)
                    self.assertEqual(body, "")
                if status == 405:
                    self.assertEqual(r.getheader("Allow"), extra)
                if status in (303, 404, 405):
                    self.assertEqual(body, "")
        _, r, body = self.c.request("GET", "/health")
        self.assertEqual((body, r.getheader("Content-Type")), ("OK", "text/plain; charset=utf-8"))

    def test_changing_requests_from_another_origin_are_refused(self):
        own = f"127.0.0.1:{self.c.port}"
        origins = [  # the Origin header (None: absent), served as usual?
            (None, True), (f"http://{own}", True), (f"https://{own}", True),
            ("http://evil.example", False), ("null", False), (f"http://{own}.evil.example", False),
        ]
        routes = [  # one route of each kind: method, path, body (with {n}), logged in, usual status
            ("POST", "/login", "username=origin{n}&password=x", False, 200),
            ("POST", "/employees", "username=origin{n}&password=pw&display_name=O", True, 303),
            ("POST", "/api/reassign-mail/999999", "employee_id=1", True, 404),
            ("POST", "/static/css/app.css", None, False, 405),
        ]
        db = self.c.cv.db
        for method, path, body, logged_in, usual in routes:
            for n, (origin, served) in enumerate(origins):
                with self.subTest(path=path, origin=origin):
                    headers = {"Origin": origin} if origin is not None else {}
                    status, _, text = self.c.request(method, path, body and body.format(n=n), headers=headers,
                                                     cookie=self.cookie if logged_in else None)
                    self.assertEqual(status, usual if served else 403)
                    if not served:
                        self.assertEqual(text, "")
        # A refused request reached no handler: no employee, no login row.
        for n, (origin, served) in enumerate(origins):
            with self.subTest(origin=origin):
                employees = db.query("SELECT COUNT(*) AS n FROM employees WHERE username = ?", f"origin{n}")[0]["n"]
                attempts = db.query("SELECT COUNT(*) AS n FROM login_attempts WHERE username = ?", f"origin{n}")[0]["n"]
                self.assertEqual((employees, attempts), (1, 1) if served else (0, 0))
        # Reading is unaffected, and each refusal is logged once.
        self.assertEqual(self.c.request("GET", "/dashboard", headers={"Origin": "null"}, cookie=self.cookie)[0], 200)
        log = self.c.cv.stdout()
        self.assertEqual(log.count("Cross-origin request refused"), len(routes) * 3)
        line = next(l for l in log.splitlines() if "Cross-origin request refused" in l and "/employees" in l)
        self.assertIn("WARN", line)
        self.assertIn('method="POST" path="/employees" origin="', line)

    def test_head_answers_headers_of_get(self):
        for path in ("/login", "/dashboard"):
            _, g, gbody = self.c.request("GET", path, cookie=self.cookie)
            status, h, hbody = self.c.request("HEAD", path, cookie=self.cookie)
            self.assertEqual(status, 200)
            self.assertEqual(hbody, "")
            self.assertEqual(h.getheader("Content-Length"), str(len(gbody.encode())))

    def test_extraction_answers(self):
        status, _, body = self.c.request("POST", "/login", "username=a&password=b",
                                         headers={"Content-Type": "text/plain"})
        self.assertEqual((status, body),
                         (415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"))
        status, _, body = self.c.request("POST", "/login", "username=a")
        self.assertEqual((status, body), (422, "Failed to deserialize form body: missing field `password`"))
        status, _, body = self.c.request("POST", "/login", "username=a&username=b&password=c")
        self.assertEqual((status, body), (422, "Failed to deserialize form body: duplicate field `username`"))
        status, _, body = self.c.request("GET", "/inbox/abc", cookie=self.cookie)
        if status == 404:
            self.skipTest("no route with a path parameter yet")
        self.assertEqual(status, 400)
        self.assertTrue(body.startswith("Invalid URL: "), body)

    def test_static_files_and_traversal(self):
        status, r, body = self.c.request("GET", "/static/css/app.css")
        self.assertEqual(status, 200)
        self.assertTrue(r.getheader("Content-Type").startswith("text/css"))
        self.assertIn(".ui-button", body)
        for path in ("/static/css/missing.css", "/static/../data/setting.json", "/static/%2e%2e/data/setting.json",
                     "/static/css/..%2F..%2Fdata/setting.json"):
            with self.subTest(path=path):
                status, _, body = self.c.request("GET", path)
                self.assertEqual((status, body), (404, ""))

    def test_cookie_attributes_and_logout(self):
        status, r, _ = self.c.request("POST", "/login", "username=admin&password=s3cret-tulip")
        self.assertEqual((status, r.getheader("Location")), (303, "/dashboard"))
        cookies = r.msg.get_all("Set-Cookie")
        self.assertEqual(len(cookies), 1)
        m = re.fullmatch(r"id=([A-Za-z0-9_-]{22}); HttpOnly; SameSite=Lax; Path=/", cookies[0])
        self.assertIsNotNone(m, cookies[0])
        cookie = m.group(1)
        status, r, _ = self.c.request("GET", "/dashboard", cookie=cookie)
        self.assertEqual(status, 200)
        self.assertIsNone(r.getheader("Set-Cookie"))
        self.assertEqual(self.c.request("GET", "/dashboard", cookie="A" * 22)[0], 303)
        status, r, _ = self.c.request("GET", "/logout", cookie=cookie)
        self.assertEqual((status, r.getheader("Location")), (303, "/login"))
        self.assertEqual(self.c.request("GET", "/dashboard", cookie=cookie)[0], 303)
        self.assertEqual(self.c.request("GET", "/logout")[0], 303)

    def test_pages_escape_values_and_hide_credentials(self):
        _, _, login = self.c.request("GET", "/login")
        self.assertIn("v1.1.0&lt;b&gt;&#x27;x&#x27;", login)
        self.assertNotIn("<b>'x'", login)
        self.assertNotIn("s3cret-tulip", login)
        self.assertNotIn('class="nav-link"', login)
        self.assertIn("<title>Corvane Admin Login</title>", login)
        _, _, dash = self.c.request("GET", "/dashboard", cookie=self.cookie)
        self.assertIn("<title>Corvane Dashboard</title>", dash)
        self.assertIn("Disconnected", dash)
        self.assertIn("bg-red-500", dash)
        self.assertIn(f"127.0.0.1:{self.c.port}", dash)
        self.assertNotIn(CONSOLE_PASSWORD_WARNING, self.c.cv.stdout(), "the console password is not the built-in one")

    def test_dashboard_counts(self):
        db = self.c.cv.db
        db.execute("INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, file_path, received_at, is_read,"
                   " is_deleted, pop3_uid) VALUES ('<d1@x>', 1, 'a@x', 'b@x', 'f', '2025-01-01 00:00:00', 0, 1, 9001)")
        db.execute("INSERT INTO outbox (message_id, employee_id, from_addr, to_addr, file_path, sent_at, pop3_uid)"
                   " VALUES ('<o1@x>', 1, 'a@x', 'b@x', 'f', '2025-01-01 00:00:00', 9002)")
        try:
            _, _, dash = self.c.request("GET", "/dashboard", cookie=self.cookie)
            numbers = re.findall(r'text-3xl font-bold text-gray-900">(\d+)<', dash)
            active = db.query("SELECT COUNT(*) AS n FROM employees WHERE is_active = 1")[0]["n"]
            self.assertEqual(numbers, ["2", "1", str(active)])
        finally:
            db.execute("DELETE FROM inbox WHERE pop3_uid = 9001")
            db.execute("DELETE FROM outbox WHERE pop3_uid = 9002")


def raw_request(port, method, path, host, body=None, headers=()):
    """One request over a plain socket with exactly the Host given (None:
    no Host header); the status, the header lines as (name, value) and the body."""
    lines = [f"{method} {path} HTTP/1.1"]
    if host is not None:
        lines.append(f"Host: {host}")
    lines += [f"{k}: {v}" for k, v in headers]
    payload = (body or "").encode()
    if body is not None:
        lines += ["Content-Type: application/x-www-form-urlencoded", f"Content-Length: {len(payload)}"]
    lines.append("Connection: close")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + payload)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    status_line, *header_lines = head.decode("latin-1").split("\r\n")
    fields = [tuple(part.strip() for part in line.split(":", 1)) for line in header_lines]
    return int(status_line.split()[1]), fields, rest.decode("utf-8", "replace")


class HostNames(unittest.TestCase):
    """Only requests whose Host names this console are served: a page whose
    name an attacker made resolve to 127.0.0.1 gets nothing, not even with an
    Origin that agrees with its Host."""

    LISTED = "console.proxy.test"

    @classmethod
    def setUpClass(cls):
        cls.c = Console(test_config())
        cls.c.cv.env["CORVANE_ADMIN_HOSTS"] = f" other.proxy.test , {cls.LISTED.upper()}"
        cls.c.start()
        cls.cookie = cls.c.login()

    @classmethod
    def tearDownClass(cls):
        cls.c.cv.stop()
        cls.c.cv.__exit__(None, None, None)

    def test_host_table_on_each_kind_of_route(self):
        port = self.c.port
        machine = socket.gethostname()
        hosts = [  # Host header (None: absent), served?
            ("127.0.0.1", True), (f"127.0.0.1:{port}", True), ("[::1]", True), (f"[::1]:{port}", True),
            ("localhost", True), (f"localhost:{port}", True), (machine, True), (f"{machine.split('.')[0]}:{port}", True),
            (self.LISTED, True), (f"{self.LISTED}:{port}", True),
            (f"rebind.attacker.test:{port}", False), ("rebind.attacker.test", False),
            (f"{machine}.attacker.test:{port}", False), (None, False),
        ]
        routes = [  # kind, method, path, body, usual status
            ("page", "GET", "/dashboard", None, 200),
            ("API", "GET", "/api/employees", None, 200),
            ("static", "GET", "/static/css/app.css", None, 200),
            ("login", "POST", "/login", "username=admin&password=tulip", 303),
        ]
        db = self.c.cv.db
        for kind, method, path, body, usual in routes:
            for host, served in hosts:
                with self.subTest(kind=kind, host=host):
                    # The page's own origin comes along, as a browser sends it.
                    headers = [("Cookie", f"id={self.cookie}")]
                    if host is not None and method == "POST":
                        headers.append(("Origin", f"http://{host}"))
                    status, fields, text = raw_request(port, method, path, host, body, headers)
                    names = [name.lower() for name, _ in fields]
                    self.assertIn(("X-Frame-Options", "DENY"), fields)
                    self.assertIn(("Content-Security-Policy", "frame-ancestors 'none'"), fields)
                    if served:
                        self.assertEqual(status, usual, text[:200])
                        self.assertEqual("set-cookie" in names, kind == "login")
                    else:
                        self.assertEqual((status, text), (403, ""))
                        self.assertNotIn("set-cookie", names)
        # Nothing of a refused login reached a handler; each refused name
        # was logged once, at WARN.
        self.assertEqual(db.query("SELECT COUNT(*) AS n FROM login_attempts")[0]["n"], 0)
        log = self.c.cv.stdout()
        for host in (f"rebind.attacker.test:{port}", "rebind.attacker.test", f"{machine}.attacker.test:{port}"):
            with self.subTest(logged=host):
                lines = [l for l in log.splitlines() if f'Request for another host refused host="{host}"' in l]
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("WARN", lines[0])
        self.assertEqual(log.count("Request without a Host header refused"), 1)


class LockOut(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.c = Console(test_config())
        cls.c.start()

    @classmethod
    def tearDownClass(cls):
        cls.c.cv.stop()
        cls.c.cv.__exit__(None, None, None)

    def attempt(self, user, password):
        status, r, body = self.c.request("POST", "/login", f"username={user}&password={password}")
        m = re.search(r'ui-alert-error[^>]*>.*?<p>(.*?)</p>', body, re.S)
        return status, (m.group(1) if m else None)

    def row(self, user):
        rows = self.c.cv.db.query("SELECT * FROM login_attempts WHERE username = ?", user)
        return rows[0] if rows else None

    def set_lock(self, user, seconds):
        until = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
        self.c.cv.db.execute("UPDATE login_attempts SET locked_until = ? WHERE username = ?",
                             until.isoformat(), user)

    def test_sequence(self):
        self.assertEqual(self.attempt("admin", "wrong"),
                         (200, "Invalid username or password. 2 attempts remaining."))
        self.assertEqual((self.row("admin")["failed_count"], self.row("admin")["locked_until"]), (1, None))
        self.assertEqual(self.attempt("admin", "wrong")[1], "Invalid username or password. 1 attempts remaining.")
        locked = ("Invalid username or password. Account has been locked for 1 hour due to too many failed "
                  "attempts.")
        self.assertEqual(self.attempt("admin", "wrong")[1], locked)
        row = self.row("admin")
        self.assertEqual(row["failed_count"], 3)
        self.assertRegex(row["locked_until"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")
        until = datetime.datetime.fromisoformat(row["locked_until"][:26] + "+00:00" if "." in row["locked_until"]
                                                else row["locked_until"])
        left = (until - datetime.datetime.now(datetime.timezone.utc)).total_seconds()
        self.assertTrue(3500 < left <= 3600, left)

        # Locked: the right pair is refused too, and nothing is written.
        status, text = self.attempt("admin", "tulip")
        self.assertEqual(status, 200)
        self.assertRegex(text, r"^Account is locked\. Please try again after (59|58) minutes\.$")
        self.assertEqual(self.attempt("admin", "wrong")[1], text)
        self.assertEqual(self.row("admin"), row)
        self.set_lock("admin", 30)
        self.assertEqual(self.attempt("admin", "tulip")[1], "Account is locked. Please try again after 0 minutes.")

        # After the lock, one failure locks again at once.
        self.set_lock("admin", -5)
        self.assertEqual(self.attempt("admin", "wrong")[1], locked)
        self.assertEqual(self.row("admin")["failed_count"], 4)
        self.set_lock("admin", -5)
        status, text = self.attempt("admin", "tulip")
        self.assertEqual((status, text), (303, None))
        self.assertIsNone(self.row("admin"))

    def test_over_long_names_and_passwords_write_no_row(self):
        # Over 256 bytes: refused like a wrong pair, and nothing is stored.
        count = lambda: self.c.cv.db.query("SELECT COUNT(*) AS n FROM login_attempts")[0]["n"]
        before = count()
        for user, password in (("u" * 257, "x"), ("u" * 1000000, "x"), ("admin", "p" * 257)):
            with self.subTest(user=len(user), password=len(password)):
                self.assertEqual(self.attempt(user, password),
                                 (200, "Invalid username or password. 2 attempts remaining."))
        self.assertEqual(count(), before)
        # 256 bytes is still a name like any other.
        self.attempt("v" * 256, "x")
        self.assertEqual(self.row("v" * 256)["failed_count"], 1)

    def test_names_are_separate_and_exact(self):
        for _ in range(3):
            self.attempt("x", "tulip")
        self.assertEqual(self.row("x")["failed_count"], 3)
        self.assertEqual(self.attempt("Admin", "tulip")[1], "Invalid username or password. 2 attempts remaining.")
        self.assertEqual(self.attempt("admin", "tulip")[0], 303)


class Listener(unittest.TestCase):
    def test_restart_forgets_sessions(self):
        c = Console(test_config())
        try:
            c.start()
            cookie = c.login()
            self.assertEqual(c.request("GET", "/dashboard", cookie=cookie)[0], 200)
            self.assertEqual(c.cv.stop(), 0)
            c.start()
            self.assertEqual(c.request("GET", "/dashboard", cookie=cookie)[0], 303)
            # Both starts warned of the built-in console password.
            warnings = [l for l in c.cv.stdout().splitlines() if CONSOLE_PASSWORD_WARNING in l]
            self.assertEqual(len(warnings), 2, warnings)
            for line in warnings:
                self.assertRegex(line, r"^\S+Z  WARN \d+: ")
        finally:
            c.cv.stop()
            c.cv.__exit__(None, None, None)

    def test_port_in_use_ends_only_the_console(self):
        import socket
        cfg = test_config()
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", cfg["admin"]["port"]))
        blocker.listen(1)
        c = Console(cfg)
        try:
            c.cv.start()
            c.cv.wait_for_log("Admin server listening")
            c.cv.wait_for_log("Corvane is running")
            wait_for_port(cfg["pop3"]["port"], proc=c.cv.proc)
            self.assertIsNone(c.cv.proc.poll())
        finally:
            blocker.close()
            c.cv.stop()
            c.cv.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main()
