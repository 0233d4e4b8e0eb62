"""A logged-in HTTP client of the admin console for the settings tests:
keeps the session cookie, never follows redirects."""

import http.client
import http.cookies
import urllib.parse

FORM_TYPE = "application/x-www-form-urlencoded"


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    @property
    def text(self):
        return self.body.decode("utf-8", errors="replace")

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


class Console:
    def __init__(self, port, host="127.0.0.1"):
        self.host = host
        self.port = port
        self.cookie = None

    def request(self, method, path, body=None, content_type=None, timeout=60):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        headers = {}
        if self.cookie:
            headers["Cookie"] = f"id={self.cookie}"
        if content_type:
            headers["Content-Type"] = content_type
        try:
            conn.request(method, path, body=body, headers=headers)
            r = conn.getresponse()
            answer = Answer(r.status, r.getheaders(), r.read())
        finally:
            conn.close()
        cookie = answer.header("Set-Cookie")
        if cookie:
            jar = http.cookies.SimpleCookie(cookie)
            if "id" in jar:
                self.cookie = jar["id"].value
        return answer

    def get(self, path):
        return self.request("GET", path)

    def post_form(self, path, pairs, timeout=60):
        """`pairs`: a dict or a list of (key, value) in the order to send."""
        items = pairs.items() if isinstance(pairs, dict) else pairs
        return self.request("POST", path, urllib.parse.urlencode(list(items)), FORM_TYPE, timeout)

    def login(self, username="admin", password="tulip"):
        answer = self.post_form("/login", {"username": username, "password": password})
        if answer.status != 303 or answer.header("Location") != "/dashboard":
            raise AssertionError(f"login failed: {answer.status} {answer.text[:200]}")
        return self
