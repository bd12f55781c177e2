"""Shared pytest fixtures.

Nothing may be downloaded: the hub and datasets libraries run offline, and
every model, tokenizer, dataset and recipe is built locally by
``quorvel_sdk.testing.fixtures``.
"""

import os

os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")
os.environ.setdefault("HF_DATASETS_OFFLINE", "1")

import quorvel_sdk.fast  # noqa: E402

# Child Pythons started by tests import the same package as this process, whether it was
# built in place under src/ or installed. The package under test decides: quorvel_sdk
# itself is a namespace that the kit's stand-in shares.
_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(quorvel_sdk.fast.__file__))))
os.environ["PYTHONPATH"] = os.pathsep.join(
    [_PACKAGE_ROOT] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p and p != _PACKAGE_ROOT]
)

import signal  # noqa: E402

# A run started with SIGINT ignored (a background job of a non-interactive shell, some CI
# runners) hands that on to every child it starts, and a child Python then never raises
# KeyboardInterrupt: the tests that interrupt a child need Python's own handler there.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

import secrets  # noqa: E402
from types import SimpleNamespace  # noqa: E402

import pytest  # noqa: E402


# -- tiny model, dataset and recipe (built once per session) -----------------------


@pytest.fixture(scope="session")
def tiny_paths(tmp_path_factory):
    """{"model": ..., "dataset": ..., "recipe": ...}: paths of the tiny local fixtures."""
    from quorvel_sdk.testing.fixtures import build_all

    return build_all(str(tmp_path_factory.mktemp("tiny")))


@pytest.fixture(scope="session")
def tiny_model_path(tiny_paths):
    return tiny_paths["model"]


@pytest.fixture(scope="session")
def tiny_dataset_path(tiny_paths):
    return tiny_paths["dataset"]


@pytest.fixture(scope="session")
def recipe_path(tiny_paths):
    return tiny_paths["recipe"]


# -- local platform server ------------------------------------------------------------


@pytest.fixture
def platform(tmp_path):
    """A running local platform with a fresh store and a random token.

    Yields a namespace with ``base_url``, ``token``, ``server`` (the
    ``PlatformServer``, for seeding and reading back) and ``client`` (an
    ``ApiClient`` holding the right token).
    """
    from quorvel_sdk.client import ApiClient
    from quorvel_sdk.testing.platform_server import running_platform

    token = secrets.token_urlsafe(16)
    with running_platform(tmp_path / "platform", token) as (base_url, server):
        yield SimpleNamespace(base_url=base_url, token=token, server=server, client=ApiClient(base_url, token))
