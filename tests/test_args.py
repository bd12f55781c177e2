import base64
import os
import subprocess
import sys

import pytest
from Crypto.Cipher import AES
from Crypto.Util.Padding import unpad

from quorvel_sdk.fast import args

TEST_KEY = b"k3yForTestsOnly0123456789abcdefZ"


@pytest.fixture
def keyed(monkeypatch):
    monkeypatch.setattr(args, "KEY", TEST_KEY)
    return args


def independent_decrypt(text, key=TEST_KEY):
    raw = base64.b64decode(text, validate=True)
    return unpad(AES.new(key, AES.MODE_CBC, raw[:16]).decrypt(raw[16:]), 16).decode("utf-8")


@pytest.mark.parametrize("plain, length", [("", 44), ("a" * 16, 64), ("b" * 32, 88), ("grüße ✓ 日本", None)])
def test_encrypt_is_standard_aes_cbc(keyed, plain, length):
    one, two = keyed.encrypt_param(plain), keyed.encrypt_param(plain_text=plain)
    assert one != two  # fresh vector every time
    for text in (one, two):
        if length is not None:
            assert len(text) == length
        assert independent_decrypt(text) == plain
        assert keyed.decrypt_param(text) == plain


def test_decrypt_discards_foreign_characters(keyed):
    text = keyed.encrypt_param("secret value")
    spaced = " \n".join(text[i:i + 7] for i in range(0, len(text), 7))
    assert keyed.decrypt_param(encrypted_text=spaced) == "secret value"


@pytest.mark.parametrize(
    "fn, value, prefix",
    [
        ("encrypt_param", None, "Encryption error: "),
        ("encrypt_param", b"bytes", "Encryption error: "),
        ("encrypt_param", "\ud800", "Encryption error: "),
        ("decrypt_param", None, "Decryption error: "),
        ("decrypt_param", "", "Decryption error: "),
        ("decrypt_param", base64.b64encode(b"x" * 16).decode(), "Decryption error: "),
        ("decrypt_param", "abc", "Decryption error: "),
        ("decrypt_param", base64.b64encode(b"y" * 40).decode(), "Decryption error: "),
    ],
)
def test_failures_print_one_line_and_return_none(keyed, capsys, fn, value, prefix):
    assert getattr(keyed, fn)(value) is None
    out = capsys.readouterr()
    assert out.out.startswith(prefix) and out.out.count("\n") == 1 and out.err == ""


def test_key_is_looked_up_at_call_time(keyed, capsys, monkeypatch):
    text = keyed.encrypt_param("hello")
    monkeypatch.setattr(args, "KEY", b"Z" * 32)
    assert keyed.decrypt_param(text) != "hello"
    monkeypatch.setattr(args, "KEY", b"short")
    assert keyed.encrypt_param("hello") is None
    assert capsys.readouterr().out.splitlines()[-1].startswith("Encryption error: Incorrect AES key length")


def test_interrupts_pass_through(keyed, monkeypatch):
    def boom(_n):
        raise KeyboardInterrupt

    monkeypatch.setattr(args, "get_random_bytes", boom)
    with pytest.raises(KeyboardInterrupt):
        keyed.encrypt_param("x")


def run_module(code, key):
    env = dict(os.environ)
    env.pop("QUORVEL_PARAM_KEY", None)
    if key is not None:
        env["QUORVEL_PARAM_KEY"] = key
    return subprocess.run([sys.executable, *code], capture_output=True, text=True, env=env)


def test_key_comes_from_the_environment():
    good = "A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6"
    probe = ["-c", "from quorvel_sdk.fast import args; print(args.KEY)"]
    assert run_module(probe, good).stdout.strip() == repr(good.encode())
    assert run_module(probe, None).stdout.strip() == "None"
    bad = run_module(probe, "too-short!")
    assert bad.returncode != 0 and "QUORVEL_PARAM_KEY" in bad.stderr and "too-short!" not in bad.stderr


def test_demonstration():
    ok = run_module(["-m", "quorvel_sdk.fast", "args"], "A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6")
    lines = ok.stdout.splitlines()
    assert ok.returncode == 0 and len(lines) == 2
    assert lines[0].startswith("Encrypted: ") and len(lines[0]) == len("Encrypted: ") + 88
    assert lines[1] == "Decrypted: Hello, this is a secret message!"
    assert not hasattr(args, "encrypted")  # importing never runs the demonstration


@pytest.mark.parametrize("key", [None, ""])
def test_demonstration_without_a_key_names_the_variable_and_what_it_needs(key):
    run = run_module(["-m", "quorvel_sdk.fast", "args"], key)
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == "args: no key: set QUORVEL_PARAM_KEY to 32 ASCII letters or digits\n"


def test_error_lines_print_inside_the_handled_error(keyed, monkeypatch):
    class Unencodable:
        def encode(self, *_):
            raise ValueError("bad \udc80")

    seen = []

    def recording_print(text):
        seen.append((text, sys.exc_info()[1]))

    monkeypatch.setattr(args, "print", recording_print, raising=False)
    assert keyed.encrypt_param(Unencodable()) is None
    (text, handled), = seen
    assert text == "Encryption error: bad \udc80" and isinstance(handled, ValueError)

    def failing_print(text):
        raise OSError("stdout closed")

    monkeypatch.setattr(args, "print", failing_print)
    with pytest.raises(OSError) as info:
        keyed.decrypt_param("abc")
    context = info.value.__context__
    assert context is not None and context.__traceback__ is not None  # "During handling…" has frames
