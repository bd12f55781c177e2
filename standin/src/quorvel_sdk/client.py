"""Stand-in for the kit's platform client (not the real kit).

Speaks plain HTTP with JSON bodies through the standard library. Paths are
relative to ``base_url``; every request carries the token as an
``Authorization: Bearer`` header. The token is never logged, printed or put
into an error message.
"""

import json
import os
import urllib.error
import urllib.parse
import urllib.request
from typing import Any, Optional


class ApiError(Exception):
    """A request that the platform answered with an error status (or not at all)."""

    def __init__(self, method: str, path: str, status: Optional[int], detail: str) -> None:
        self.method = method
        self.path = path
        self.status = status
        self.detail = detail
        where = f"{method} {path}"
        super().__init__(f"{where} failed with status {status}: {detail}" if status else f"{where} failed: {detail}")


def _to_jsonable(value: Any) -> Any:
    # Records are dumped in JSON mode so that enums and nested records become plain values.
    if hasattr(value, "model_dump"):
        return value.model_dump(mode="json")
    return value


class ApiClient:
    """Client of the remote platform: ``post``/``put`` JSON records, ``upload_file`` raw bytes."""

    def __init__(self, base_url: str, token: Optional[str] = None, timeout: float = 60.0) -> None:
        self.base_url = base_url.rstrip("/") + "/"
        self._token = token
        self.timeout = timeout

    def __repr__(self) -> str:
        return f"ApiClient(base_url={self.base_url!r})"

    def _url(self, path: str) -> str:
        return self.base_url + urllib.parse.quote(path.lstrip("/"), safe="/")

    def _request(self, method: str, path: str, data: Any, content_type: str, length: Optional[int] = None) -> Any:
        headers = {"Content-Type": content_type, "Accept": "application/json"}
        if length is not None:
            headers["Content-Length"] = str(length)
        if self._token:
            headers["Authorization"] = f"Bearer {self._token}"
        request = urllib.request.Request(self._url(path), data=data, headers=headers, method=method)
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as response:
                payload = response.read()
        except urllib.error.HTTPError as err:
            detail = err.read().decode("utf-8", "replace")[:500]
            err.close()
            raise ApiError(method, path, err.code, detail) from None
        except urllib.error.URLError as err:
            raise ApiError(method, path, None, str(err.reason)) from None
        except OSError as err:
            raise ApiError(method, path, None, str(err)) from None
        if not payload:
            return None
        return json.loads(payload.decode("utf-8"))

    def _send_json(self, method: str, path: str, body: Any, response_class: Any) -> Any:
        data = json.dumps(_to_jsonable(body)).encode("utf-8")
        result = self._request(method, path, data, "application/json")
        if response_class is None:
            return result
        return response_class.model_validate(result)

    def get(self, path: str, response_class: Any = None) -> Any:
        """GET a record; with ``response_class`` the JSON answer is validated into it."""
        result = self._request("GET", path, None, "application/json")
        return result if response_class is None else response_class.model_validate(result)

    def post(self, path: str, body: Any, response_class: Any = None) -> Any:
        """POST ``body`` (a map or a record) as JSON and return the answer as ``response_class``."""
        return self._send_json("POST", path, body, response_class)

    def put(self, path: str, record: Any, response_class: Any = None) -> Any:
        """PUT ``record`` (a record or a map) as JSON and return the answer as ``response_class``."""
        return self._send_json("PUT", path, record, response_class)

    def upload_file(self, remote_path: str, local_path: str, progress: Any = None) -> Any:
        """Upload one local file to ``remote_path`` and return the platform's answer.

        ``progress`` is accepted for the kit's signature and not used: the
        callers keep their own upload task on the progress display, and a
        second task from here would take the display's focus away from it.
        """
        size = os.path.getsize(local_path)
        with open(local_path, "rb") as stream:
            return self._request("PUT", remote_path, stream, "application/octet-stream", length=size)
