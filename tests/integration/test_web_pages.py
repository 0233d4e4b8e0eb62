"""The admin console's employee and rule pages over HTTP, against a real
`corvane run` in a temporary folder."""

import crypt
import http.client
import json
import os
import re
import unittest
import urllib.parse

from fixtures import common


class Console:
    """A logged-in HTTP client of the admin console (redirects not followed)."""

    def __init__(self, port):
        self.port = port
        self.cookie = None

    def request(self, method, path, body=None, content_type="application/x-www-form-urlencoded"):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        headers = {}
        if self.cookie:
            headers["Cookie"] = self.cookie
        if body is not None:
            if isinstance(body, (dict, list)):
                body = urllib.parse.urlencode(body)
            headers["Content-Type"] = content_type
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, dict(resp.getheaders()), data.decode("utf-8", "replace")

    def login(self, username="admin", password="tulip"):
        status, headers, _ = self.request("POST", "/login", {"username": username, "password": password})
        assert status == 303, status
        self.cookie = headers["Set-Cookie"].split(";")[0]
        return self

    def get(self, path):
        return self.request("GET", path)

    def post(self, path, form, **kw):
        return self.request("POST", path, form, **kw)


class ConsoleCase(unittest.TestCase):
    """One Corvane per test class; each test arranges its own rows."""

    @classmethod
    def setUpClass(cls):
        cls.cv = common.Corvane(common.test_config())
        cls.cv.prepare()
        cls.cv.start()
        cls.cv.wait_for_log("Corvane is running")
        common.wait_for_port(cls.cv.cfg["admin"]["port"], proc=cls.cv.proc)
        cls.web = Console(cls.cv.cfg["admin"]["port"]).login()
        cls.db = cls.cv.db

    @classmethod
    def tearDownClass(cls):
        cls.cv.stop()
        cls.cv.__exit__(None, None, None)

    def log(self):
        return self.cv.stdout()


def employee(db, username):
    rows = db.query("SELECT * FROM employees WHERE username = ?", username)
    return rows[0] if rows else None


class Employees(ConsoleCase):
    def test_create_answers_and_rows(self):
        status, headers, body = self.web.post("/employees", {"username": "carol", "password": "s3cret",
                                                             "display_name": "Carol K", "accepts_mail_distribution": "1"})
        self.assertEqual((status, headers.get("Location"), body), (303, "/employees", ""))
        row = employee(self.db, "carol")
        self.assertEqual((row["display_name"], row["is_active"], row["accepts_mail_distribution"]), ("Carol K", 1, 1))
        self.assertTrue(row["password_hash"].startswith("$2b$12$"))
        self.assertEqual(len(row["password_hash"]), 60)
        self.assertEqual(crypt.crypt("s3cret", row["password_hash"]), row["password_hash"])
        self.assertTrue(row["created_at"])

        # The flag: only "1" means yes.
        for name, extra, flag in (("dave", {}, 0), ("erin", {"accepts_mail_distribution": "on"}, 0),
                                  ("fay", {"accepts_mail_distribution": "1"}, 1)):
            form = {"username": name, "password": "p", "display_name": "", **extra}
            self.assertEqual(self.web.post("/employees", form)[0], 303)
            row = employee(self.db, name)
            self.assertEqual((row["accepts_mail_distribution"], row["display_name"]), (flag, ""))

        # A taken name: 409, logged, nothing written.
        before = self.db.query("SELECT COUNT(*) AS n FROM employees")[0]["n"]
        status, _, body = self.web.post("/employees", {"username": "carol", "password": "x", "display_name": "C2"})
        self.assertEqual((status, body), (409, ""))
        self.assertIn("Username already exists: carol", self.log())
        self.assertEqual(self.db.query("SELECT COUNT(*) AS n FROM employees")[0]["n"], before)

    def test_form_extraction(self):
        status, _, body = self.web.post("/employees", {"username": "x", "password": "y"})
        self.assertEqual(status, 422)
        self.assertTrue(body.startswith("Failed to deserialize form body: "), body)
        self.assertIn("display_name", body)
        status, _, body = self.web.post("/employees", "username=a&username=b&password=&display_name=")
        self.assertEqual(status, 422)
        status, _, body = self.web.post("/employees", "username=a&password=b&display_name=c", content_type="text/plain")
        self.assertEqual((status, body),
                         (415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"))
        self.assertIsNone(employee(self.db, "a"))

    def test_update(self):
        eid = self.db.add_employee("gina", "old", "Gina")
        stored = employee(self.db, "gina")["password_hash"]
        other = self.db.add_employee("hank", "pw", "Hank")

        # Empty password keeps the hash byte for byte; "+id" addresses the same row.
        status, headers, _ = self.web.post(f"/edit-employee?id=%2B{eid}",
                                           {"username": "gina2", "password": "", "display_name": "G"})
        self.assertEqual((status, headers.get("Location")), (303, "/employees"))
        row = employee(self.db, "gina2")
        self.assertEqual((row["password_hash"], row["display_name"], row["accepts_mail_distribution"]), (stored, "G", 0))

        # A new password: a new hash that verifies.
        self.assertEqual(self.web.post(f"/edit-employee?id={eid}", {"username": "gina2", "password": "new",
                                                                     "display_name": "G",
                                                                     "accepts_mail_distribution": "1"})[0], 303)
        row = employee(self.db, "gina2")
        self.assertNotEqual(row["password_hash"], stored)
        self.assertEqual(crypt.crypt("new", row["password_hash"]), row["password_hash"])
        self.assertEqual(row["accepts_mail_distribution"], 1)

        # Another row's name: 409 and nothing changes.
        self.assertEqual(self.web.post(f"/edit-employee?id={eid}", {"username": "hank", "password": "",
                                                                     "display_name": "X"})[0], 409)
        self.assertEqual(employee(self.db, "gina2")["display_name"], "G")
        # No such row: 404 for missing, unparsable and unknown ids.
        for query in ("", "?id=abc", "?id=+", "?id=99999"):
            status, _, body = self.web.post("/edit-employee" + query, {"username": "z", "password": "",
                                                                       "display_name": ""})
            self.assertEqual((status, body), (404, ""), query)
        self.assertIsNotNone(employee(self.db, "hank"))
        del other

    def test_page_and_api(self):
        self.db.add_employee("<ivy&'\">", "pw", None)
        self.db.add_employee("jack", "pw", "Jack J", is_active=0, accepts=0)
        status, headers, page = self.web.get("/employees")
        self.assertEqual((status, headers["Content-Type"]), (200, "text/html; charset=utf-8"))
        self.assertIn("<title>Employee Management</title>", page)
        self.assertIn("&lt;ivy&amp;&#x27;&quot;&gt;", page)
        self.assertNotIn("<ivy", page)
        self.assertIn('<span class="ui-badge ui-badge-destructive">Inactive</span>', page)
        self.assertIn('<span class="ui-badge ui-badge-secondary">No</span>', page)

        status, headers, body = self.web.get("/api/employees")
        self.assertEqual((status, headers["Content-Type"]), (200, "application/json"))
        self.assertNotIn(" ", body.replace("Jack J", "").replace("Carol K", ""))
        entries = json.loads(body)
        names = [e["username"] for e in entries]
        self.assertIn("<ivy&'\">", names)
        self.assertNotIn("jack", names, "inactive employees are left out")
        ivy = [e for e in entries if e["username"] == "<ivy&'\">"][0]
        self.assertEqual(list(ivy.keys()), ["display_name", "id", "username"])
        self.assertEqual(ivy["display_name"], "<ivy&'\">", "a NULL display name falls back to the user name")
        self.assertTrue(body.startswith('[{"display_name":'))
        self.assertNotIn("password", body)


class Rules(ConsoleCase):
    def test_create_update_and_page(self):
        eid = self.db.add_employee("kate", "pw", "Kate")
        idle = self.db.add_employee("liam", "pw", None, is_active=0)

        status, headers, body = self.web.post("/rules", {"rule_type": "keyword", "pattern": "Invoice",
                                                         "employee_id": str(eid), "priority": "3"})
        self.assertEqual((status, headers.get("Location"), body), (303, "/rules", ""))
        self.assertIn("Rule created successfully: keyword -> Invoice", self.log())
        rule = self.db.query("SELECT * FROM assignment_rules WHERE pattern = 'Invoice'")[0]
        self.assertEqual((rule["employee_id"], rule["priority"], rule["is_active"]), (eid, 3, 1))

        # Missing or inactive employee: 400 with the WARN line, nothing written.
        for target in (99999, idle):
            status, _, body = self.web.post("/rules", {"rule_type": "keyword", "pattern": "x",
                                                       "employee_id": str(target), "priority": "2"})
            self.assertEqual((status, body), (400, ""))
            self.assertIn(f"Employee does not exist or is inactive: {target}", self.log())
        self.assertEqual(self.db.query("SELECT COUNT(*) AS n FROM assignment_rules WHERE pattern = 'x'")[0]["n"], 0)

        # 32-bit numbers only.
        for bad in ("2147483648", "abc"):
            status, _, body = self.web.post("/rules", {"rule_type": "keyword", "pattern": "y",
                                                       "employee_id": bad, "priority": "2"})
            self.assertEqual(status, 422, bad)
            self.assertTrue(body.startswith("Failed to deserialize form body: "))

        # Edit: an inactive employee is accepted, a missing one fails on the foreign key.
        rid = rule["id"]
        self.assertEqual(self.web.post(f"/edit-rule?id={rid}", {"rule_type": "sender", "pattern": "@ex.com",
                                                                 "employee_id": str(idle), "priority": "5"})[0], 303)
        self.assertIn("Rule updated successfully: sender -> @ex.com", self.log())
        status, _, _ = self.web.post(f"/edit-rule?id={rid}", {"rule_type": "keyword", "pattern": "zz",
                                                               "employee_id": "99999", "priority": "1"})
        self.assertEqual(status, 500)
        self.assertIn("数据库错误: ", self.log())
        rule = self.db.query("SELECT * FROM assignment_rules WHERE id = ?", rid)[0]
        self.assertEqual((rule["rule_type"], rule["pattern"], rule["employee_id"], rule["priority"]),
                         ("sender", "@ex.com", idle, 5))
        for query in ("", "?id=x", "?id=99999"):
            self.assertEqual(self.web.post("/edit-rule" + query, {"rule_type": "k", "pattern": "p",
                                                                   "employee_id": str(eid), "priority": "1"})[0], 404)

        # The page: labels, order, the employee label and the dialogs' options.
        self.db.execute("INSERT INTO assignment_rules (rule_type, pattern, employee_id, priority) VALUES "
                        "('keyword', 'low', ?, 1), ('keyword', 'mid', ?, 2), ('keyword', 'zero', ?, 0)", eid, eid, eid)
        status, _, page = self.web.get("/rules")
        self.assertEqual(status, 200)
        self.assertIn("<title>Assignment Rules</title>", page)
        cells = re.findall(r'<td class="px-6 py-4 text-sm text-gray-700 font-mono">(.*?)</td>', page)
        self.assertEqual(cells, ["@ex.com", "mid", "low", "zero"])
        for label in ("5", "Medium", "Low", "0"):
            self.assertIn(f'text-gray-700">{label}</td>', page)
        self.assertIn('text-gray-700">liam</td>', page, "no display name: the user name")
        self.assertIn('<option value="%d">Kate (kate)</option>' % eid, page)
        self.assertNotIn("No rules found", page)


class EmptyPages(ConsoleCase):
    def test_no_rows(self):
        self.db.execute("DELETE FROM employees")
        self.assertEqual(self.web.get("/api/employees")[2], "[]")
        status, _, page = self.web.get("/rules")
        self.assertIn("No rules found", page)
        self.assertEqual(self.web.get("/employees")[0], 200)


def add_mail(cv, table, employee_id, subject, from_addr="a@x.com", to_addr="b@y.com", stamp="2025-01-01 00:00:00",
             raw=None, deleted=0):
    path = f"emails/{table}/{subject or 'none'}-{stamp.replace(' ', '_')}.eml"
    if raw is not None:
        full = os.path.join(cv.workdir, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(raw)
    date_col = "received_at" if table == "inbox" else "sent_at"
    uid = cv.db.query(f"SELECT COALESCE(MAX(pop3_uid), 0) + 1 AS n FROM {table}")[0]["n"]
    return cv.db.execute(
        f"INSERT INTO {table} (message_id, employee_id, from_addr, to_addr, subject, file_path, {date_col}, "
        "is_deleted, pop3_uid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        f"<{subject}-{stamp}@t>", employee_id, from_addr, to_addr, subject, path, stamp, deleted, uid)


class MailPages(ConsoleCase):
    def test_lists_search_and_paging(self):
        eid = self.db.add_employee("mona", "pw", "Mona")
        for i in range(21):
            add_mail(self.cv, "inbox", eid, f"Invoice {i:02d}", stamp=f"2025-02-01 10:{i:02d}:00")
        add_mail(self.cv, "inbox", eid, "Zgone", stamp="2025-03-01 00:00:00", deleted=1)
        add_mail(self.cv, "inbox", 999, None, stamp="2025-01-01 00:00:00",
                 raw=b"Date: Tue, 14 Jan 2025 22:05:00 +0800\r\nSubject: x\r\n\r\nbody\r\n")
        status, _, page = self.web.get("/inbox")
        self.assertEqual(status, 200)
        self.assertIn("<title>Inbox</title>", page)
        self.assertIn('Showing <span class="font-medium">1</span> to <span class="font-medium">20</span> of '
                      '<span class="font-medium">22</span> results', page)
        self.assertNotIn("Zgone", page)
        _, _, page2 = self.web.get("/inbox?page=2")
        self.assertIn('Showing <span class="font-medium">21</span> to <span class="font-medium">22</span>', page2)
        self.assertIn("(No Subject)", page2)
        self.assertIn(">Unknown</td>", page2)
        self.assertIn('data-date="2025-01-14 22:05:00"', page2, "the stored file's Date header")
        for bad in ("0", "-3"):
            self.assertIn('<span class="ui-button ui-button-default">1</span>', self.web.get(f"/inbox?page={bad}")[2])
        status, _, body = self.web.get("/inbox?page=abc")
        self.assertEqual(status, 400)
        self.assertTrue(body.startswith("Failed to deserialize query string: "))
        _, _, beyond = self.web.get("/inbox?page=9")
        self.assertIn("No emails found", beyond)
        self.assertIn('href="?page=8" class="ui-button ui-button-outline">Previous', beyond)
        self.assertIn('<span class="ui-button ui-button-secondary cursor-not-allowed">Next</span>', beyond)

        # Search: case-insensitive, wildcards kept, the term kept in the pager links.
        _, _, found = self.web.get("/inbox?search=invoice%201")
        self.assertEqual(found.count('class="hover:bg-gray-50 mail-row"'), 10)
        _, _, wild = self.web.get("/inbox?search=Inv%25ce%200")
        self.assertEqual(wild.count("hover:bg-gray-50 mail-row"), 10)
        _, _, by_name = self.web.get("/inbox?search=MONA")
        self.assertIn("&amp;search=MONA", by_name)
        _, _, amp = self.web.get("/inbox?search=a%26b")
        self.assertIn("No emails found", amp)

        add_mail(self.cv, "outbox", eid, "Sent one", stamp="2025-02-02 00:00:00")
        _, _, out = self.web.get("/outbox")
        self.assertIn("<title>Outbox</title>", out)
        self.assertIn('<span class="ui-badge ui-badge-default">Sent</span>', out)
        self.assertIn('href="/outbox/', out)
        self.assertNotIn("Reassign", out)

    def test_view_and_reassign(self):
        a = self.db.add_employee("nina", "pw", "Nina")
        b = self.db.add_employee("omar", "pw", "Omar")
        idle = self.db.add_employee("pia", "pw", "Pia", is_active=0)
        html = add_mail(self.cv, "inbox", a, "html", raw=(
            b"Subject: html\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
            b"<p>&lt;b&gt; hi</p><script>window.parent.pwned=1</script>"))
        latin = add_mail(self.cv, "inbox", a, "latin", raw=(
            b"Subject: latin\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\nGr\xfc\xdfe\r\n"))
        gone = add_mail(self.cv, "inbox", a, "gone")
        status, headers, page = self.web.get(f"/inbox/{html}")
        self.assertEqual((status, headers["Content-Type"]), (200, "text/html; charset=utf-8"))
        self.assertIn(f'id="email-html-frame-{html}"', page)
        self.assertIn('sandbox="" data-html-content=', page)
        self.assertIn('data-html-content="&lt;p&gt;&amp;lt;b&amp;gt; hi&lt;/p&gt;&lt;script&gt;', page)
        self.assertIn('<span class="ui-badge ui-badge-warning">Unread</span>', page)
        _, _, page = self.web.get(f"/inbox/{latin}")
        self.assertIn("Grüße", page)
        self.assertNotIn("Unable to load email content", page)
        _, _, page = self.web.get(f"/inbox/{gone}")
        self.assertIn("Unable to load email content. File may not exist or is corrupted.\n\nFile path: emails/", page)
        self.assertIn("Failed to read email file emails/inbox/gone", self.log())
        self.assertEqual(self.web.get("/inbox/abc")[0], 400)
        self.assertEqual(self.web.get("/inbox/99999")[:3:2], (404, ""))
        self.assertEqual(self.web.get(f"/outbox/{html}")[0], 404)

        cases = [
            ({}, 400, "Missing employee_id"),
            ({"employee_id": ""}, 400, "Invalid employee_id"),
            ({"employee_id": "5x"}, 400, "Invalid employee_id"),
            ({"employee_id": "-"}, 400, "Invalid employee_id"),
            ({"employee_id": str(idle)}, 400, "Employee not found or inactive"),
            ({"employee_id": "+%d" % b}, 200, "Mail reassigned successfully"),
        ]
        for form, status, body in cases:
            got = self.web.post(f"/api/reassign-mail/{html}", form)
            self.assertEqual((got[0], got[2]), (status, body), form)
        self.assertEqual(self.db.query("SELECT employee_id FROM inbox WHERE id = ?", html)[0]["employee_id"], b)
        self.assertIn(f"Mail {html} reassigned to employee {b}", self.log())
        got = self.web.post("/api/reassign-mail/99999", {"employee_id": "424242"})
        self.assertEqual((got[0], got[2]), (404, "Mail not found"))
        self.assertEqual(self.web.post(f"/api/reassign-mail/{html}", "employee_id=1", content_type="text/plain")[0], 415)


if __name__ == "__main__":
    unittest.main()
