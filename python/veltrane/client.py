"""Client for the workspace's API under /v1/.

The helper sets VELTRANE_URL and VELTRANE_API_TOKEN for an action that it runs:
that token is the person's who asked, reaches only the job's board and stops
working when the action ends. Anywhere else pass a personal token.
"""

import http.client
import json
import os
import platform
from urllib import error as urlerror
from urllib import parse as urlparse
from urllib import request as urlrequest

from . import __version__

URL_ENV = "VELTRANE_URL"
TOKEN_ENV = "VELTRANE_API_TOKEN"
# The client names itself: the standard library's default user agent is
# refused by the browser check in front of the API before the request
# reaches it.
USER_AGENT = "veltrane-python/{} Python/{}".format(__version__, platform.python_version())


class VeltraneError(Exception):
    """A call to the API failed: `status` is the HTTP status, 0 when no answer
    came; `message` says why."""

    def __init__(self, status, message):
        Exception.__init__(self, message)
        self.status = status
        self.message = message

    def __str__(self):
        return self.message


def _text(value):
    return value if isinstance(value, str) else json.dumps(value)


def _reason(status, body):
    """What an HTTP error answer says, as one text."""
    try:
        decoded = json.loads(body.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        decoded = None
    if isinstance(decoded, dict):
        for key in ("detail", "error", "message"):
            value = decoded.get(key)
            if value is None or value == "" or value == [] or value == {}:
                continue
            if isinstance(value, list):
                return "; ".join(
                    _text(item["msg"]) if isinstance(item, dict) and "msg" in item
                    else _text(item) for item in value)
            if isinstance(value, dict) and isinstance(value.get("message"), str) \
                    and value["message"]:
                return value["message"]
            return _text(value)
    return "The API answered {}".format(status)


def _origin(address):
    parts = urlparse.urlsplit(address)
    scheme = parts.scheme.lower()
    return scheme, parts.hostname, parts.port or {"http": 80, "https": 443}.get(scheme)


class _RedirectHandler(urlrequest.HTTPRedirectHandler):
    """Follows redirects as the standard library does, but keeps the token for the address it
    was given to: a redirect to another scheme, host or port goes on without Authorization."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        follow = urlrequest.HTTPRedirectHandler.redirect_request(
            self, req, fp, code, msg, headers, newurl)
        if follow is not None and _origin(follow.full_url) != _origin(req.full_url):
            follow.remove_header("Authorization")
        return follow


_opener = urlrequest.build_opener(_RedirectHandler)


def _unwrap(answer, kind):
    if isinstance(answer, dict) and kind in answer:
        return answer[kind]
    return answer


def _task_ref(task):
    if isinstance(task, dict):
        task = task.get("id") or task.get("key") or ""
    return urlparse.quote(str(task), safe="")


class Client(object):
    """The workspace's API: `url` and `token` default to the environment
    variables VELTRANE_URL and VELTRANE_API_TOKEN; `timeout` is in seconds."""

    def __init__(self, url=None, token=None, timeout=30):
        if url is None:
            url = os.environ.get(URL_ENV)
        if token is None:
            token = os.environ.get(TOKEN_ENV)
        self.url = (url or "").strip().rstrip("/")
        self.token = (token or "").strip()
        self.timeout = timeout
        if not self.url:
            raise VeltraneError(0, "No Veltrane address: pass url= or set " + URL_ENV)
        if not self.token:
            raise VeltraneError(0, "No API token: pass token= or set " + TOKEN_ENV)

    def request(self, method, path, body=None, params=None):
        """One call to the API; answers the decoded JSON, or None for an empty
        answer. Raises VeltraneError when the API refuses or cannot be
        reached."""
        address = self.url + "/v1/" + path.lstrip("/")
        if params:
            address += "?" + urlparse.urlencode(params)
        headers = {
            "Authorization": "Bearer " + self.token,
            "Accept": "application/json",
            "User-Agent": USER_AGENT,
        }
        data = None
        if body is not None:
            data = json.dumps(body).encode("utf-8")
            headers["Content-Type"] = "application/json"
        call = urlrequest.Request(address, data=data, headers=headers, method=method)
        try:
            with _opener.open(call, timeout=self.timeout) as answer:
                raw = answer.read()
        except urlerror.HTTPError as refusal:
            try:
                body = refusal.read()
            finally:
                refusal.close()
            raise VeltraneError(refusal.code, _reason(refusal.code, body))
        except urlerror.URLError as failure:
            raise VeltraneError(0, "Could not reach {}: {}".format(self.url, failure.reason))
        except (OSError, http.client.HTTPException) as failure:
            # Also a peer that does not speak HTTP, or an answer cut short.
            raise VeltraneError(0, "Could not reach {}: {}".format(self.url, failure))
        if not raw.strip():
            return None
        return json.loads(raw.decode("utf-8"))

    def get(self, path, **params):
        return self.request("GET", path, params=params or None)

    def post(self, path, body=None):
        return self.request("POST", path, body={} if body is None else body)

    def patch(self, path, body=None):
        return self.request("PATCH", path, body={} if body is None else body)

    def delete(self, path):
        return self.request("DELETE", path)

    def task(self, task):
        """The task's record; `task` is its id, its key (such as SH-10) or a
        task object."""
        return _unwrap(self.get("cards/" + _task_ref(task)), "card")

    def comment(self, task, message):
        """Comments on the task as the token's person; answers the comment."""
        card = task.get("id", "") if isinstance(task, dict) else task
        return _unwrap(self.post("comments/", {"card": card, "message": message}), "comment")

    def update_task(self, task, **fields):
        """Changes fields of the task (such as title or description); answers
        the record."""
        return _unwrap(self.patch("cards/" + _task_ref(task), fields), "card")
