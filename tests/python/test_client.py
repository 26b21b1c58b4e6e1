"""Client against a scripted loopback server that records every request."""

import http.server
import json
import os
import platform
import socket
import threading
import unittest

import support  # noqa: F401  (puts the package on sys.path)
from veltrane import client as client_module
from veltrane.client import Client, VeltraneError


class ScriptedServer(object):
    """Answers each request with the next scripted (status, body bytes, extra
    headers) and records (method, path, headers, body)."""

    def __init__(self):
        self.requests = []
        self.answers = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                owner.requests.append((self.command, self.path, dict(self.headers.items()), body))
                status, payload, extra = owner.answers.pop(0) if owner.answers else (200, b"", {})
                self.send_response(status)
                for name, value in extra.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_PATCH = do_DELETE = handle_any

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:{}".format(self.server.server_address[1])
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def answer(self, status, body, headers=None):
        self.answers.append((status, body if isinstance(body, bytes) else json.dumps(body).encode(),
                             headers or {}))

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


class ClientTest(unittest.TestCase):
    def setUp(self):
        # Loopback only, whatever proxy the machine names.
        saved = os.environ.get("no_proxy")
        os.environ["no_proxy"] = "127.0.0.1,localhost"
        self.addCleanup(lambda: os.environ.pop("no_proxy", None) if saved is None
                        else os.environ.__setitem__("no_proxy", saved))
        self.server = ScriptedServer()
        self.addCleanup(self.server.close)
        self.client = Client(self.server.url + "//", " tok ")

    def test_url_token_and_timeout(self):
        self.assertEqual(self.client.url, self.server.url)
        self.assertEqual(self.client.token, "tok")
        self.assertEqual(self.client.timeout, 30)

    def test_request_headers_path_and_query(self):
        self.server.answer(200, {"items": []})
        self.assertEqual(self.client.get("//boards/", q="a b", n=2), {"items": []})
        method, path, headers, body = self.server.requests[0]
        self.assertEqual((method, path, body), ("GET", "/v1/boards/?q=a+b&n=2", b""))
        self.assertEqual(headers["Authorization"], "Bearer tok")
        self.assertEqual(headers["Accept"], "application/json")
        self.assertEqual(headers["User-Agent"],
                         "veltrane-python/0.1.0 Python/" + platform.python_version())
        self.assertNotIn("Content-Type", headers)
        self.assertEqual(client_module.USER_AGENT, headers["User-Agent"])

    def test_bodies(self):
        cases = [
            (lambda c: c.post("things"), "POST", {}),
            (lambda c: c.post("things", {"name": "\u00e9"}), "POST", {"name": "\u00e9"}),
            (lambda c: c.patch("things/1"), "PATCH", {}),
        ]
        for call, method, sent in cases:
            with self.subTest(method=method, sent=sent):
                self.server.requests.clear()
                self.server.answer(200, b"")
                self.assertIsNone(call(self.client))
                got_method, _, headers, body = self.server.requests[0]
                self.assertEqual(got_method, method)
                self.assertEqual(headers["Content-Type"], "application/json")
                self.assertEqual(json.loads(body.decode("utf-8")), sent)

    def test_delete_sends_no_body(self):
        self.server.answer(204, b"")
        self.assertIsNone(self.client.delete("things/1"))
        method, path, headers, body = self.server.requests[0]
        self.assertEqual((method, path, body), ("DELETE", "/v1/things/1", b""))
        self.assertNotIn("Content-Type", headers)

    def test_task_operations_unwrap_the_record(self):
        self.server.answer(200, {"card": {"id": "c1", "title": "T"}})
        self.assertEqual(self.client.task("SH-10/x"), {"id": "c1", "title": "T"})
        self.server.answer(200, {"comment": {"id": "m1"}})
        self.assertEqual(self.client.comment("c1", "Done"), {"id": "m1"})
        self.server.answer(200, {"id": "c1", "title": "New"})
        self.assertEqual(self.client.update_task({"id": "c1"}, title="New"),
                         {"id": "c1", "title": "New"})
        requests = [(m, p, json.loads(b.decode()) if b else None)
                    for m, p, _, b in self.server.requests]
        self.assertEqual(requests, [
            ("GET", "/v1/cards/SH-10%2Fx", None),
            ("POST", "/v1/comments/", {"card": "c1", "message": "Done"}),
            ("PATCH", "/v1/cards/c1", {"title": "New"}),
        ])

    def test_refusals_carry_status_and_reason(self):
        cases = [
            ({"detail": "Not on this board"}, "Not on this board"),
            ({"detail": "", "error": "Forbidden"}, "Forbidden"),
            ({"message": "Slow down"}, "Slow down"),
            ({"detail": [{"msg": "title is required"}, "bad id", {"loc": 1}]},
             'title is required; bad id; {"loc": 1}'),
            ({"detail": {"code": "agents_off", "message": "Agents are off"}}, "Agents are off"),
            ({"other": 1}, "The API answered 403"),
            (["not", "an", "object"], "The API answered 403"),
            (b"<html>denied</html>", "The API answered 403"),
        ]
        for body, reason in cases:
            with self.subTest(reason):
                self.server.answer(403, body)
                with self.assertRaises(VeltraneError) as caught:
                    self.client.get("x")
                self.assertEqual(caught.exception.status, 403)
                self.assertEqual(caught.exception.message, reason)
                self.assertEqual(str(caught.exception), reason)

    def test_the_token_never_follows_a_redirect_to_another_address(self):
        elsewhere = ScriptedServer()
        self.addCleanup(elsewhere.close)
        self.server.answer(302, b"", {"Location": self.server.url + "/v1/moved"})
        self.server.answer(302, b"", {"Location": elsewhere.url + "/landing"})
        elsewhere.answer(200, {"ok": True})
        self.assertEqual(self.client.get("start"), {"ok": True})
        paths = [(path, headers.get("Authorization")) for _, path, headers, _ in
                 self.server.requests + elsewhere.requests]
        self.assertEqual(paths, [("/v1/start", "Bearer tok"), ("/v1/moved", "Bearer tok"),
                                 ("/landing", None)])

    def test_a_body_that_is_not_json_raises_the_decoders_error(self):
        self.server.answer(200, b"plain text")
        with self.assertRaises(ValueError) as caught:
            self.client.get("x")
        self.assertNotIsInstance(caught.exception, VeltraneError)

    def test_unreachable_address(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        self.assert_not_reached(port)

    def test_a_peer_that_does_not_speak_http(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            port = listener.getsockname()[1]

            def babble():
                peer, _ = listener.accept()
                with peer:
                    peer.recv(65536)
                    peer.sendall(b"hello there\r\n")
            thread = threading.Thread(target=babble, daemon=True)
            thread.start()
            self.assert_not_reached(port)
            thread.join()

    def assert_not_reached(self, port):
        client = Client("http://127.0.0.1:{}".format(port), "tok", timeout=5)
        with self.assertRaises(VeltraneError) as caught:
            client.get("x")
        self.assertEqual(caught.exception.status, 0)
        self.assertTrue(caught.exception.message.startswith(
            "Could not reach http://127.0.0.1:{}: ".format(port)), caught.exception.message)
        self.assertNotIn("tok", caught.exception.message)


class ClientSettingsTest(unittest.TestCase):
    def setUp(self):
        self.saved = {name: os.environ.pop(name, None) for name in ("VELTRANE_URL",
                                                                     "VELTRANE_API_TOKEN")}

    def tearDown(self):
        for name, value in self.saved.items():
            os.environ.pop(name, None)
            if value is not None:
                os.environ[name] = value

    def test_missing_settings(self):
        cases = [
            ({}, "No Veltrane address: pass url= or set VELTRANE_URL"),
            ({"url": "  "}, "No Veltrane address: pass url= or set VELTRANE_URL"),
            ({"url": "http://x"}, "No API token: pass token= or set VELTRANE_API_TOKEN"),
        ]
        for given, message in cases:
            with self.subTest(message=message, given=given):
                with self.assertRaises(VeltraneError) as caught:
                    Client(**given)
                self.assertEqual((caught.exception.status, caught.exception.message), (0, message))

    def test_settings_from_the_environment(self):
        os.environ["VELTRANE_URL"] = " https://ws.example/ "
        os.environ["VELTRANE_API_TOKEN"] = "t1"
        made = Client(timeout=5)
        self.assertEqual((made.url, made.token, made.timeout), ("https://ws.example", "t1", 5))


if __name__ == "__main__":
    unittest.main()
