"""The settings page and its save against a running Corvane: what the page
shows from the file, what a save writes, and what it refuses."""

import html
import json
import os
import re
import shutil
import unittest

from fixtures.common import Corvane, WorkDir, test_config, write_config
from web_settings_client import Console

SECRET_SMTP = "smtp-secret-4711"
SECRET_IMAP = "imap-secret-0815"


def full_form(**overrides):
    """A complete settings form as the page script sends it, in its order. It
    names other upstream accounts than the stored ones, so it carries their
    passwords (an empty field keeps a stored password for the stored account
    only)."""
    form = {
        "app_name": "Acme Mail",
        "admin_bind_address": "127.0.0.1",
        "admin_port": "8080",
        "hide_external_addresses": "false",
        "enable_ssl": "false",
        "timezone": "Europe/Berlin",
        "date_format": "DD/MM/YYYY",
        "smtp_host": "smtp.acme.example",
        "smtp_port": "465",
        "smtp_username": "office@acme.example",
        "smtp_password": "acme-smtp-pw",
        "smtp_from_address": "office@acme.example",
        "smtp_display_name": "Acme Office",
        "smtp_security": "ssl",
        "imap_host": "imap.acme.example",
        "imap_port": "993",
        "imap_username": "office@acme.example",
        "imap_password": "acme-imap-pw",
        "imap_security": "ssl",
        "imap_poll_interval": "5",
    }
    for key, value in overrides.items():
        if value is None:
            form.pop(key, None)
        else:
            form[key] = value
    return form


def stored_accounts_form(cfg, **overrides):
    """full_form naming the upstream accounts of `cfg`, both password fields empty."""
    accounts = {}
    for kind in ("smtp", "imap"):
        accounts.update({f"{kind}_host": cfg[kind]["host"], f"{kind}_port": str(cfg[kind]["port"]),
                         f"{kind}_username": cfg[kind]["username"], f"{kind}_password": ""})
    return full_form(**dict(accounts, **overrides))


def selected_option(page, select_id):
    """The value of the option the server marked selected in a select, or None."""
    m = re.search(r'<select id="%s".*?</select>' % re.escape(select_id), page, re.S)
    assert m, f"no select {select_id}"
    chosen = re.findall(r'<option value="([^"]*)" selected>', m.group(0))
    assert len(chosen) <= 1, chosen
    return html.unescape(chosen[0]) if chosen else None


def options_of(page, select_id):
    m = re.search(r'<select id="%s".*?</select>' % re.escape(select_id), page, re.S)
    return [html.unescape(v) for v in re.findall(r'<option value="([^"]*)"', m.group(0))]


def input_value(page, input_id):
    m = re.search(r'<input[^>]*id="%s"[^>]*>' % re.escape(input_id), page)
    assert m, f"no input {input_id}"
    v = re.search(r'value="([^"]*)"', m.group(0))
    return html.unescape(v.group(1)) if v else None


def checked(page, input_id):
    m = re.search(r'<input[^>]*id="%s"[^>]*>' % re.escape(input_id), page)
    return " checked" in m.group(0)


def hint(page, hint_id):
    return re.search(r'id="%s"[^>]*>([^<]*)<' % re.escape(hint_id), page).group(1)


class SettingsPage(unittest.TestCase):
    """One Corvane for the class; each test rewrites data/setting.json, which
    the page reads anew on every request."""

    @classmethod
    def setUpClass(cls):
        cls.cfg = test_config(smtp={"password": SECRET_SMTP}, imap={"password": SECRET_IMAP})
        cls.corvane = Corvane(cls.cfg)
        cls.corvane.start()
        cls.corvane.wait_for_log("Corvane is running")
        cls.corvane.wait_for_admin()
        cls.console = Console(cls.cfg["admin"]["port"]).login()
        cls.config_path = os.path.join(cls.corvane.workdir, "data", "setting.json")

    @classmethod
    def tearDownClass(cls):
        cls.corvane.stop()
        cls.corvane.__exit__(None, None, None)

    def setUp(self):
        self.write(self.cfg)
        for name in ("server.crt", "server.key"):
            path = os.path.join(self.corvane.workdir, "data", name)
            if os.path.exists(path):
                os.remove(path)

    def write(self, cfg):
        write_config(self.corvane.workdir, cfg)

    def stored(self):
        with open(self.config_path, encoding="utf-8") as f:
            return json.load(f)

    def raw_stored(self):
        with open(self.config_path, "rb") as f:
            return f.read()

    def page(self):
        answer = self.console.get("/settings")
        self.assertEqual(answer.status, 200, answer.text)
        self.assertEqual(answer.header("Content-Type"), "text/html; charset=utf-8")
        return answer.text

    def with_changes(self, **sections):
        cfg = json.loads(json.dumps(self.cfg))
        for name, values in sections.items():
            cfg[name].update(values)
        return cfg

    def save(self, form):
        return self.console.post_form("/settings", form)

    # ---- the page ---------------------------------------------------------

    def test_login_is_required(self):
        anonymous = Console(self.cfg["admin"]["port"])
        for method, path in (("GET", "/settings"), ("POST", "/settings"), ("GET", "/api/ip-addresses"),
                             ("POST", "/test-smtp"), ("POST", "/test-imap")):
            answer = anonymous.request(method, path)
            self.assertEqual((answer.status, answer.header("Location")), (303, "/login"), path)

    def test_page_shows_the_file_and_never_a_password(self):
        self.write(self.with_changes(app={"name": "O'Brien <Mail>", "version": "7.7.7"},
                                     system={"timezone": "Asia/Tokyo", "date_format": "MMM DD, YYYY",
                                             "hide_external_addresses": True, "enable_ssl": False}))
        page = self.page()
        self.assertIn("<title>Corvane Settings</title>", page)
        self.assertIn("v7.7.7", page)
        self.assertIn("O&#x27;Brien &lt;Mail&gt;", page)
        self.assertNotIn("<Mail>", page)
        self.assertEqual(input_value(page, "app_name"), "O'Brien <Mail>")
        self.assertEqual(selected_option(page, "timezone"), "Asia/Tokyo")
        self.assertEqual(selected_option(page, "date_format"), "MMM DD, YYYY")
        self.assertTrue(checked(page, "hide_external_addresses"))
        self.assertFalse(checked(page, "enable_ssl"))
        self.assertIn('data-timezone="Asia/Tokyo" data-date-format="MMM DD, YYYY"', page)
        self.assertEqual(input_value(page, "smtp_password"), "")
        self.assertEqual(input_value(page, "imap_password"), "")
        self.assertNotIn(SECRET_SMTP, page)
        self.assertNotIn(SECRET_IMAP, page)
        self.assertEqual(len(options_of(page, "timezone")), 38)
        self.assertEqual(options_of(page, "timezone")[0], "UTC")
        self.assertEqual(len(options_of(page, "date_format")), 14)
        self.assertEqual(options_of(page, "imap_poll_interval"), ["1", "2", "3", "5", "10", "15", "30", "60"])
        self.assertIn("Hide external sender addresses from employees (show hidden-sender@corvane.invalid)", page)

    def test_derived_security_and_poll_minutes(self):
        cases = [
            # smtp port, imap port, use_tls, poll seconds -> smtp security, smtp hint, imap security, imap hint, minutes
            (587, 993, False, 300, "tls", "Default port: 587", "ssl", "Default port: 993", "5"),
            (465, 143, True, 90, "ssl", "Default port: 465", "tls", "Default port: 143", "1"),
            (25, 143, False, 59, "none", "Default port: 25", "none", "Default port: 143", None),
            (2525, 1143, True, 3600, "none", "Default port: 25", "tls", "Default port: 143", "60"),
        ]
        for smtp_port, imap_port, use_tls, poll, smtp_sec, smtp_hint, imap_sec, imap_hint, minutes in cases:
            with self.subTest(smtp_port=smtp_port, imap_port=imap_port, use_tls=use_tls):
                self.write(self.with_changes(smtp={"port": smtp_port},
                                             imap={"port": imap_port, "use_tls": use_tls, "poll_interval": poll}))
                page = self.page()
                self.assertEqual(selected_option(page, "smtp_security"), smtp_sec)
                self.assertEqual(hint(page, "smtp-port-hint"), smtp_hint)
                self.assertEqual(selected_option(page, "imap_security"), imap_sec)
                self.assertEqual(hint(page, "imap-port-hint"), imap_hint)
                self.assertEqual(selected_option(page, "imap_poll_interval"), minutes)
                self.assertEqual(input_value(page, "smtp_port"), str(smtp_port))

    def test_values_outside_the_lists_select_nothing(self):
        self.write(self.with_changes(system={"timezone": "Europe/Vienna", "date_format": "YYYY.MM.DD"}))
        page = self.page()
        self.assertIsNone(selected_option(page, "timezone"))
        self.assertIsNone(selected_option(page, "date_format"))

    def test_bind_addresses(self):
        answer = self.console.get("/api/ip-addresses")
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.header("Content-Type"), "application/json")
        self.assertNotIn(" ", answer.text)
        addresses = json.loads(answer.text)
        self.assertEqual(addresses.count("127.0.0.1"), 1)
        self.assertEqual(addresses.count("::1"), 1)
        self.assertEqual(addresses, sorted(addresses, key=lambda a: a.encode()))
        self.assertFalse([a for a in addresses if "%" in a], addresses)
        # The page offers the same list, and the current address is the script's choice.
        page = self.page()
        self.assertEqual(options_of(page, "admin_bind_address"), addresses)
        self.assertIsNone(selected_option(page, "admin_bind_address"))
        self.assertIn('data-current="127.0.0.1"', page)

    def test_an_unlisted_bind_address_is_offered_and_kept(self):
        self.write(self.with_changes(admin={"bind_address": "0.0.0.0"}))
        page = self.page()
        self.assertIn("0.0.0.0", options_of(page, "admin_bind_address"))
        self.assertIn('data-current="0.0.0.0"', page)
        self.assertEqual(self.save(full_form(admin_bind_address="0.0.0.0")).status, 303)
        self.assertEqual(self.stored()["admin"]["bind_address"], "0.0.0.0")

    # ---- the save -----------------------------------------------------------

    def test_save_writes_the_form_and_loads_back(self):
        answer = self.save(full_form(admin_port="0"))
        self.assertEqual(answer.status, 303, answer.text)
        self.assertEqual(answer.header("Location"), "/settings")
        self.assertEqual(answer.body, b"")
        stored = self.stored()
        self.assertEqual(stored["app"], {"name": "Acme Mail", "version": self.cfg["app"]["version"]})
        self.assertEqual(stored["admin"]["port"], 0)
        self.assertEqual(stored["system"]["timezone"], "Europe/Berlin")
        self.assertEqual(stored["system"]["date_format"], "DD/MM/YYYY")
        self.assertEqual(stored["smtp"]["host"], "smtp.acme.example")
        self.assertEqual(stored["smtp"]["port"], 465)
        self.assertEqual(stored["smtp"]["display_name"], "Acme Office")
        self.assertEqual(stored["imap"]["port"], 993)
        self.assertEqual(stored["imap"]["poll_interval"], 300)
        self.assertNotIn("smtp_security", json.dumps(stored))
        raw = self.raw_stored()
        self.assertTrue(raw.startswith(b'{\n  "app": {\n    "name"'), raw[:40])
        self.assertFalse(raw.endswith(b"\n"))
        # The page reads the written file back without complaint.
        page = self.page()
        self.assertEqual(input_value(page, "app_name"), "Acme Mail")
        self.assertEqual(selected_option(page, "smtp_security"), "ssl")
        self.assertEqual(selected_option(page, "imap_poll_interval"), "5")
        self.assertNotIn("Failed to load config from file", self.corvane.stdout())

    def test_form_fields_as_stored(self):
        cases = [
            # form overrides -> (section, key, stored value)
            ({"hide_external_addresses": " True\t"}, "system", "hide_external_addresses", True),
            ({"hide_external_addresses": "YES"}, "system", "hide_external_addresses", True),
            ({"hide_external_addresses": "on"}, "system", "hide_external_addresses", True),
            ({"hide_external_addresses": "1"}, "system", "hide_external_addresses", True),
            ({"hide_external_addresses": "\u00a0true\u3000"}, "system", "hide_external_addresses", True),
            ({"hide_external_addresses": "false"}, "system", "hide_external_addresses", False),
            ({"hide_external_addresses": "2"}, "system", "hide_external_addresses", False),
            ({"hide_external_addresses": None}, "system", "hide_external_addresses", False),
            ({"timezone": None}, "system", "timezone", "UTC"),
            ({"timezone": ""}, "system", "timezone", ""),
            ({"date_format": None}, "system", "date_format", "YYYY-MM-DD HH:mm:ss"),
            ({"imap_security": "tls"}, "imap", "use_tls", True),
            ({"imap_security": "ssl"}, "imap", "use_tls", True),
            ({"imap_security": "TLS"}, "imap", "use_tls", False),
            ({"imap_security": "none"}, "imap", "use_tls", False),
            ({"imap_security": ""}, "imap", "use_tls", False),
            ({"imap_poll_interval": "60"}, "imap", "poll_interval", 3600),
            ({"smtp_host": "  spaced  "}, "smtp", "host", "  spaced  "),
            ({"smtp_display_name": ""}, "smtp", "display_name", ""),
        ]
        for overrides, section, key, expected in cases:
            with self.subTest(overrides=overrides):
                self.write(self.cfg)
                answer = self.save(full_form(**overrides))
                self.assertEqual(answer.status, 303, answer.text)
                self.assertEqual(self.stored()[section][key], expected)

    def test_refused_forms_write_nothing(self):
        cases = [
            ({"smtp_port": "NaN"}, 422, "Failed to deserialize form body: invalid digit found in string"),
            ({"smtp_port": "70000"}, 422, "Failed to deserialize form body: number too large to fit in target type"),
            ({"smtp_port": ""}, 422, "Failed to deserialize form body: cannot parse integer from empty string"),
            ({"smtp_port": None}, 422, "Failed to deserialize form body: missing field `smtp_port`"),
            ({"app_name": None}, 422, "Failed to deserialize form body: missing field `app_name`"),
            ({"imap_poll_interval": "-1"}, 422, "Failed to deserialize form body: invalid digit found in string"),
            ({"imap_poll_interval": "0"}, 400, "Poll interval must be at least 1 minute"),
            ({"imap_poll_interval": str(2**64 // 60 + 1)}, 400,
             "Poll interval of %d minutes is too large" % (2**64 // 60 + 1)),
        ]
        before = self.raw_stored()
        for overrides, status, text in cases:
            with self.subTest(overrides=overrides):
                answer = self.save(full_form(**overrides))
                self.assertEqual(answer.status, status)
                self.assertEqual(answer.text, text)
                self.assertEqual(answer.header("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(self.raw_stored(), before)
        pairs = list(full_form().items()) + [("app_name", "twice")]
        answer = self.console.post_form("/settings", pairs)
        self.assertEqual((answer.status, answer.text), (422, "Failed to deserialize form body: duplicate field `app_name`"))
        answer = self.console.request("POST", "/settings", "app_name=x", "text/plain")
        self.assertEqual(answer.status, 415)
        self.assertEqual(answer.text, "Form requests must have `Content-Type: application/x-www-form-urlencoded`")
        self.assertEqual(self.raw_stored(), before)
        # The largest interval that fits is taken.
        biggest = 2**64 // 60
        self.assertEqual(self.save(full_form(imap_poll_interval=str(biggest))).status, 303)
        self.assertEqual(self.stored()["imap"]["poll_interval"], biggest * 60)

    def test_ssl_needs_both_files(self):
        data = os.path.join(self.corvane.workdir, "data")
        before = self.raw_stored()
        answer = self.save(full_form(enable_ssl="true"))
        self.assertEqual((answer.status, answer.text),
                         (400, "SSL is enabled but certificate file 'data/server.crt' not found"))
        with open(os.path.join(data, "server.crt"), "w") as f:
            f.write("not even a certificate: only its presence counts")
        answer = self.save(full_form(enable_ssl="true"))
        self.assertEqual((answer.status, answer.text),
                         (400, "SSL is enabled but private key file 'data/server.key' not found"))
        self.assertEqual(self.raw_stored(), before)
        self.assertIn("SSL is enabled but private key file 'data/server.key' not found", self.corvane.stdout())
        with open(os.path.join(data, "server.key"), "w") as f:
            f.write("")
        self.assertEqual(self.save(full_form(enable_ssl="true")).status, 303)
        self.assertTrue(self.stored()["system"]["enable_ssl"])
        os.remove(os.path.join(data, "server.crt"))
        os.remove(os.path.join(data, "server.key"))
        self.assertEqual(self.save(full_form(enable_ssl="false")).status, 303)
        self.assertFalse(self.stored()["system"]["enable_ssl"])

    def test_passwords_are_kept_unless_typed(self):
        self.assertEqual(self.save(stored_accounts_form(self.cfg)).status, 303)
        self.assertEqual(self.stored()["smtp"]["password"], SECRET_SMTP)
        self.assertEqual(self.stored()["imap"]["password"], SECRET_IMAP)
        self.assertEqual(self.save(stored_accounts_form(self.cfg, smtp_password="new-smtp")).status, 303)
        self.assertEqual(self.stored()["smtp"]["password"], "new-smtp")
        self.assertEqual(self.stored()["imap"]["password"], SECRET_IMAP)
        self.assertEqual(self.save(stored_accounts_form(self.cfg, imap_password="new-imap")).status, 303)
        self.assertEqual(self.stored()["smtp"]["password"], "new-smtp")
        self.assertEqual(self.stored()["imap"]["password"], "new-imap")
        # Another server with the field left empty: refused, nothing written.
        before = self.raw_stored()
        answer = self.save(stored_accounts_form(self.cfg, smtp_host="smtp.acme.example"))
        self.assertEqual((answer.status, answer.header("Content-Type")), (400, "text/plain; charset=utf-8"))
        self.assertTrue(answer.text.startswith("SMTP password needed: "), answer.text)
        self.assertEqual(self.raw_stored(), before)
        page = self.page()
        for secret in ("new-smtp", "new-imap", SECRET_SMTP, SECRET_IMAP):
            self.assertNotIn(secret, page)
            self.assertNotIn(secret, self.corvane.stdout())

    def test_keys_not_on_the_form_come_from_the_file(self):
        edited = self.with_changes(pop3={"port": 1110, "max_connections": 7}, database={"path": "data/other.db"},
                                   admin={"username": "boss", "password": "hand-edited"},
                                   system={"log_level": "debug", "mail_dir": "data/m2"},
                                   smtp={"relay_port": 2526, "ssl_port": 4650})
        self.write(edited)
        self.assertEqual(self.save(full_form()).status, 303)
        stored = self.stored()
        for section in ("pop3", "database"):
            self.assertEqual(stored[section], edited[section])
        self.assertEqual((stored["admin"]["username"], stored["admin"]["password"]), ("boss", "hand-edited"))
        self.assertEqual((stored["system"]["log_level"], stored["system"]["mail_dir"]), ("debug", "data/m2"))
        self.assertEqual((stored["smtp"]["relay_port"], stored["smtp"]["ssl_port"]), (2526, 4650))


class StartupCopyFallback(unittest.TestCase):
    """DELVORA_CONFIG names a file that does not exist: the page shows the
    start-up copy with an ERROR line, and a save still writes data/setting.json."""

    def test_missing_file_falls_back(self):
        cfg = test_config(app={"name": "Start-up Name"}, smtp={"password": SECRET_SMTP})
        with Corvane(cfg, env={"DELVORA_CONFIG": "data/missing.json"}) as cv:
            cv.wait_for_admin()
            console = Console(cfg["admin"]["port"]).login()
            page = console.get("/settings").text
            self.assertEqual(input_value(page, "app_name"), "Start-up Name")
            cv.wait_for_log("Failed to load config from file: ")
            # The hand edit of the file is not what the page reads here.
            write_config(cv.workdir, dict(cfg, pop3=dict(cfg["pop3"], port=1999)))
            answer = console.post_form("/settings", stored_accounts_form(cfg, app_name="Saved"))
            self.assertEqual(answer.status, 303, answer.text)
            with open(os.path.join(cv.workdir, "data", "setting.json"), encoding="utf-8") as f:
                stored = json.load(f)
            self.assertEqual(stored["app"]["name"], "Saved")
            self.assertEqual(stored["pop3"]["port"], cfg["pop3"]["port"])
            self.assertEqual(stored["smtp"]["password"], SECRET_SMTP)
            self.assertFalse(os.path.exists(os.path.join(cv.workdir, "data", "missing.json")))
            cv.stop()

    def test_save_without_a_data_folder(self):
        work = WorkDir()
        try:
            cfg = test_config(database={"path": "db/corvane.db"})
            os.makedirs(work.join("conf"))
            os.makedirs(work.join("db"))
            write_config(work.path, cfg, path="conf/setting.json")
            cv = Corvane(False, workdir=work.path, env={"CORVANE_CONFIG": "conf/setting.json"})
            cv.cfg = cfg
            with cv:
                cv.wait_for_admin()
                shutil.rmtree(work.join("data"), ignore_errors=True)
                console = Console(cfg["admin"]["port"]).login()
                answer = console.post_form("/settings", full_form())
                self.assertEqual(answer.status, 500)
                self.assertTrue(answer.text.startswith("Failed to save settings to file: "), answer.text)
                self.assertGreater(len(answer.text), len("Failed to save settings to file: "))
                cv.wait_for_log(answer.text)
                cv.stop()
        finally:
            work.cleanup()


if __name__ == "__main__":
    unittest.main()
