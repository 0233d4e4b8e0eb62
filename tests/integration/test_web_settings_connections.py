"""The settings page's connection tests against real upstream servers: a
private Dovecot (imaps) and an aiosmtpd server with implicit TLS, both with
the certificate of a throwaway authority that Corvane trusts."""

import os
import shutil
import tempfile
import unittest

from fixtures.common import Corvane, free_port, test_config
from fixtures.dovecot import Dovecot
from fixtures.listener import RecordingListener
from fixtures.smtp_upstream import SmtpUpstream
from fixtures.tls import TestCA
from web_settings_client import Console

USER = "office@corvane.test"
IMAP_PASSWORD = "imap-hazelnut"
SMTP_PASSWORD = "smtp-walnut"


def smtp_form(port, **overrides):
    form = {"smtp_host": "localhost", "smtp_port": str(port), "smtp_username": USER, "smtp_password": SMTP_PASSWORD,
            "smtp_from_address": USER, "smtp_display_name": "Corvane Office", "smtp_security": "ssl"}
    form.update(overrides)
    return form


def imap_form(port, **overrides):
    form = {"imap_host": "localhost", "imap_port": str(port), "imap_username": USER, "imap_password": IMAP_PASSWORD,
            "imap_security": "ssl"}
    form.update(overrides)
    return form


def settings_form(cfg, **overrides):
    """A whole settings form for the stored configuration `cfg`, with both
    password fields empty."""
    form = {"app_name": "Corvane", "admin_bind_address": "127.0.0.1", "admin_port": str(cfg["admin"]["port"]),
            "hide_external_addresses": "false", "enable_ssl": "false", "timezone": "UTC",
            "date_format": "YYYY-MM-DD HH:mm:ss", "imap_poll_interval": "5"}
    for key, value in smtp_form(cfg["smtp"]["port"], smtp_password="").items():
        form[key] = value
    for key, value in imap_form(cfg["imap"]["port"], imap_password="").items():
        form[key] = value
    form.update(overrides)
    return form


class RecordingUpstream(SmtpUpstream):
    """Somebody else's SMTP server: it records every password that reaches it."""

    def __init__(self, ca):
        super().__init__(ca, username=USER, password="known-only-to-its-owner", hostname="127.0.0.1")
        self.passwords = []

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        with self.lock:
            self.passwords.append(auth_data.password.decode(errors="replace"))
        return super()._authenticate(server, session, envelope, mechanism, auth_data)


class Peers:
    folder = None

    @classmethod
    def start_peers(cls):
        cls.folder = tempfile.mkdtemp(prefix="corvane-settings-peers-")
        cls.ca = TestCA(os.path.join(cls.folder, "ca"))
        cls.dovecot = Dovecot(cls.ca, users={USER: IMAP_PASSWORD}).start()
        cls.smtp = SmtpUpstream(cls.ca, username=USER, password=SMTP_PASSWORD, hostname="127.0.0.1").start()

    @classmethod
    def stop_peers(cls):
        try:
            cls.smtp.stop()
        finally:
            try:
                cls.dovecot.stop()
            finally:
                shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def start_corvane(cls, trust):
        # The stored passwords are what an empty field stands for, for the
        # stored accounts only.
        cfg = test_config(smtp={"host": "localhost", "port": cls.smtp.port, "username": USER,
                                "password": SMTP_PASSWORD},
                          imap={"host": "localhost", "port": cls.dovecot.imaps_port, "username": USER,
                                "password": IMAP_PASSWORD})
        cv = Corvane(cfg, env={"SSL_CERT_FILE": trust})
        cv.start()
        cv.wait_for_admin()
        return cv, Console(cfg["admin"]["port"]).login()


class ConnectionTests(Peers, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_peers()
        try:
            cls.corvane, cls.console = cls.start_corvane(cls.ca.ca_cert)
        except Exception:
            cls.stop_peers()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.corvane.stop()
            cls.corvane.__exit__(None, None, None)
        finally:
            cls.stop_peers()

    def post(self, path, form):
        answer = self.console.post_form(path, form, timeout=90)
        self.assertEqual(answer.header("Content-Type"), "text/plain; charset=utf-8")
        return answer

    def sentence(self, path, form):
        answer = self.post(path, form)
        self.assertEqual(answer.status, 200, answer.text)
        return answer.text

    # ---- SMTP ---------------------------------------------------------------

    def test_smtp_success_sends_the_test_message(self):
        before = len(self.smtp.received())
        text = self.sentence("/test-smtp", smtp_form(self.smtp.port))
        self.assertEqual(text, f"SMTP connection test successful - authentication verified "
                               f"(localhost:{self.smtp.port}, Security: SSL)")
        mails = self.smtp.wait_for_mails(before + 1)
        mail = mails[before]
        self.assertEqual(mail.mail_from, USER)
        self.assertEqual(mail.rcpt_tos, [USER])
        self.assertEqual(mail.login, USER)
        msg = mail.message
        self.assertEqual(msg["Subject"], "SMTP Connection Test")
        self.assertEqual(msg["From"].addresses[0].display_name, "Corvane Office")
        self.assertEqual(msg["To"].addresses[0].display_name, "Test")
        self.assertEqual(msg["To"].addresses[0].addr_spec, USER)
        self.assertIsNotNone(msg["Date"])
        self.assertEqual(msg.get_content().strip(), "This is a test email to verify SMTP connection.")
        log = self.corvane.stdout()
        self.assertIn(f"SMTP test: host=localhost, port={self.smtp.port}, username={USER}, security=ssl", log)
        self.assertNotIn(SMTP_PASSWORD, log)

    def test_smtp_security_only_names_the_label(self):
        for security, label in (("none", "None"), ("tls", "TLS"), ("SSL", "None"), ("", "None")):
            with self.subTest(security=security):
                text = self.sentence("/test-smtp", smtp_form(self.smtp.port, smtp_security=security))
                self.assertTrue(text.endswith(f"(localhost:{self.smtp.port}, Security: {label})"), text)

    def test_smtp_empty_password_uses_the_stored_one(self):
        text = self.sentence("/test-smtp", smtp_form(self.smtp.port, smtp_password=""))
        self.assertTrue(text.startswith("SMTP connection test successful"), text)

    def test_stored_password_goes_only_to_the_stored_server(self):
        with RecordingListener() as listener:
            cases = [  # path, form with an empty password field naming another account
                ("/test-smtp", smtp_form(listener.port, smtp_password="")),
                ("/test-smtp", smtp_form(listener.port, smtp_password="", smtp_host="127.0.0.1")),
                ("/test-smtp", smtp_form(self.smtp.port, smtp_password="", smtp_host="127.0.0.1")),
                ("/test-smtp", smtp_form(self.smtp.port, smtp_password="", smtp_username="other@corvane.test")),
                ("/test-imap", imap_form(listener.port, imap_password="")),
                ("/test-imap", imap_form(self.dovecot.imaps_port, imap_password="", imap_host="127.0.0.1")),
                ("/test-imap", imap_form(self.dovecot.imaps_port, imap_password="", imap_username="other")),
            ]
            before = len(self.smtp.received())
            for path, form in cases:
                with self.subTest(path=path, form=form):
                    kind = "SMTP" if path == "/test-smtp" else "IMAP"
                    self.assertEqual(self.sentence(path, form),
                                     f"{kind} authentication failed: the saved password is only used for the saved "
                                     f"server; type the password to test another")
            self.assertEqual(listener.connections, 0)
            self.assertEqual(len(self.smtp.received()), before)
            # A typed password is used as typed, wherever it goes.
            self.sentence("/test-smtp", smtp_form(listener.port, smtp_password="typed"))
            self.sentence("/test-imap", imap_form(listener.port, imap_password="typed"))
            self.assertEqual(listener.connections, 2)

    def test_a_save_keeps_the_stored_password_only_for_the_stored_account(self):
        cfg = self.corvane.cfg
        path = os.path.join(self.corvane.workdir, "data", "setting.json")
        with open(path, "rb") as f:
            before = f.read()
        refusal = ("{} password needed: the saved password is kept only for the saved server, port and user name; "
                   "type the password to save another")
        with RecordingUpstream(self.ca) as other, RecordingListener() as listener:
            cases = [  # what the save changes, with both password fields empty; the account refused
                ({"smtp_port": str(other.port)}, "SMTP"),
                ({"smtp_host": "127.0.0.1", "smtp_port": str(other.port)}, "SMTP"),
                ({"smtp_host": "127.0.0.1"}, "SMTP"),
                ({"smtp_username": "other@corvane.test"}, "SMTP"),
                ({"imap_port": str(listener.port)}, "IMAP"),
                ({"imap_host": "127.0.0.1"}, "IMAP"),
                ({"imap_username": "other"}, "IMAP"),
            ]
            for changes, account in cases:
                with self.subTest(changes=changes):
                    answer = self.console.post_form("/settings", settings_form(cfg, **changes))
                    self.assertEqual((answer.status, answer.text), (400, refusal.format(account)))
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), before, "nothing is saved")
            # The connection tests that would follow still have no secret to send.
            self.sentence("/test-smtp", smtp_form(other.port, smtp_password=""))
            self.sentence("/test-imap", imap_form(listener.port, imap_password=""))
            self.assertEqual((other.passwords, listener.connections), ([], 0))

            # The stored account itself keeps its password; a typed password
            # goes with the new server, and the next test sends that one.
            try:
                self.assertEqual(self.console.post_form("/settings", settings_form(cfg)).status, 303)
                answer = self.console.post_form("/settings", settings_form(cfg, smtp_port=str(other.port),
                                                                           smtp_password="typed-for-other"))
                self.assertEqual(answer.status, 303, answer.text)
                self.sentence("/test-smtp", smtp_form(other.port, smtp_password=""))
                self.assertEqual(other.passwords, ["typed-for-other"])
            finally:
                with open(path, "wb") as f:
                    f.write(before)
            self.assertEqual(listener.connections, 0)

    def test_smtp_failure_names_the_refusing_reply(self):
        self.smtp.rcpt_reply = "550 5.1.1 no such user"
        try:
            text = self.sentence("/test-smtp", smtp_form(self.smtp.port))
        finally:
            self.smtp.rcpt_reply = None
        self.assertTrue(text.startswith("SMTP authentication failed: "), text)
        self.assertIn("550 5.1.1 no such user", text)
        self.assertNotIn("221", text)

    def test_smtp_failures(self):
        dead = free_port()
        cases = [
            (smtp_form(self.smtp.port, smtp_password="wrong"), "SMTP authentication failed: "),
            (smtp_form(dead), "SMTP authentication failed: "),
            (smtp_form(self.dovecot.imaps_port), "SMTP authentication failed: "),
            (smtp_form(self.smtp.port, smtp_from_address="no-at-sign"), "Invalid sender email format: "),
            (smtp_form(self.smtp.port, smtp_host="evil.example/x"), "SMTP configuration error: "),
        ]
        before = len(self.smtp.received())
        for form, beginning in cases:
            with self.subTest(form=form):
                text = self.sentence("/test-smtp", form)
                self.assertTrue(text.startswith(beginning), text)
                self.assertGreater(len(text), len(beginning))
        self.assertEqual(len(self.smtp.received()), before)
        refused = self.sentence("/test-smtp", smtp_form(dead))
        self.assertIn("onnect", refused)

    def test_refused_forms(self):
        cases = [
            ("/test-smtp", smtp_form(self.smtp.port, smtp_port="NaN"), "invalid digit found in string"),
            ("/test-smtp", smtp_form(self.smtp.port, smtp_port="70000"), "number too large to fit in target type"),
            ("/test-smtp", {k: v for k, v in smtp_form(1).items() if k != "smtp_port"}, "missing field `smtp_port`"),
            ("/test-imap", imap_form(self.dovecot.imaps_port, imap_port="NaN"), "invalid digit found in string"),
            ("/test-imap", {k: v for k, v in imap_form(1).items() if k != "imap_security"},
             "missing field `imap_security`"),
        ]
        for path, form, reason in cases:
            with self.subTest(path=path, form=form):
                answer = self.post(path, form)
                self.assertEqual(answer.status, 422)
                self.assertEqual(answer.text, "Failed to deserialize form body: " + reason)
        self.assertNotIn("port=NaN", self.corvane.stdout())

    # ---- IMAP ---------------------------------------------------------------

    def test_imap_success(self):
        for security, label in (("ssl", "SSL"), ("SSL", "None"), ("tls", "TLS"), ("none", "None")):
            with self.subTest(security=security):
                text = self.sentence("/test-imap", imap_form(self.dovecot.imaps_port, imap_security=security))
                self.assertEqual(text, f"IMAP connection test successful - authentication verified "
                                       f"(localhost:{self.dovecot.imaps_port}, Security: {label})")
        log = self.corvane.stdout()
        self.assertIn(f"IMAP test: host=localhost, port={self.dovecot.imaps_port}, username={USER}, security=ssl", log)
        self.assertNotIn(IMAP_PASSWORD, log)

    def test_imap_empty_password_uses_the_stored_one(self):
        text = self.sentence("/test-imap", imap_form(self.dovecot.imaps_port, imap_password=""))
        self.assertTrue(text.startswith("IMAP connection test successful"), text)

    def test_imap_failures(self):
        dead = free_port()
        text = self.sentence("/test-imap", imap_form(self.dovecot.imaps_port, imap_password="wrong"))
        self.assertTrue(text.startswith("IMAP authentication failed: "), text)
        self.assertIn("LOGIN failed", text)
        text = self.sentence("/test-imap", imap_form(dead))
        self.assertTrue(text.startswith(f"IMAP connection failed: Cannot connect to localhost:{dead} - "), text)
        # A plain-text port where TLS is expected: the handshake fails.
        text = self.sentence("/test-imap", imap_form(self.smtp.port))
        self.assertTrue(text.startswith(f"IMAP connection failed: Cannot connect to localhost:{self.smtp.port} - "),
                        text)


class UntrustedCertificates(Peers, unittest.TestCase):
    """Corvane trusts another authority only: both tests refuse the servers."""

    @classmethod
    def setUpClass(cls):
        cls.start_peers()
        try:
            other = cls.ca.other_ca()
            cls.corvane, cls.console = cls.start_corvane(other.ca_cert)
        except Exception:
            cls.stop_peers()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.corvane.stop()
            cls.corvane.__exit__(None, None, None)
        finally:
            cls.stop_peers()

    def test_certificates_that_do_not_verify(self):
        text = self.console.post_form("/test-imap", imap_form(self.dovecot.imaps_port), timeout=90).text
        self.assertTrue(text.startswith(f"IMAP connection failed: Cannot connect to localhost:{self.dovecot.imaps_port}"
                                        f" - "), text)
        self.assertIn("certificate", text)
        before = len(self.smtp.received())
        text = self.console.post_form("/test-smtp", smtp_form(self.smtp.port), timeout=90).text
        self.assertTrue(text.startswith("SMTP authentication failed: "), text)
        self.assertIn("certificate", text.lower())
        self.assertEqual(len(self.smtp.received()), before)


if __name__ == "__main__":
    unittest.main()
