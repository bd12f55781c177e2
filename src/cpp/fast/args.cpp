// Parameter cipher: parameter strings to base64(iv || AES-256-CBC(PKCS#7(utf-8))) and back.
// The crypto itself is PyCryptodome's, called through the names bound at load, so a caller
// that rebinds KEY (or any imported name) changes every later call.
#include <cctype>
#include <cstdlib>
#include <quorvel/core.hpp>
#include <string>

namespace {

const char* kKeyVariable = "QUORVEL_PARAM_KEY";

// The key is a setting, not part of the deliverable: 32 ASCII letters or digits.
py::object key_from_environment() {
  const char* raw = std::getenv(kKeyVariable);
  if (raw == nullptr || *raw == '\0') return py::none();
  std::string key(raw);
  bool valid = key.size() == 32;
  for (unsigned char c : key) valid = valid && c < 128 && std::isalnum(c);
  if (!valid) {
    // Never echo the value: it is a secret.
    qv::raise(PyExc_ValueError,
              py::str(std::string(kKeyVariable) + " must be 32 ASCII letters or digits"));
  }
  return py::bytes(key);
}

// The crypto names a script would import, and its KEY.
void load_state(py::module_ m) {
  m.attr("AES") = qv::import_from("Crypto.Cipher", "AES");
  auto padding = py::module_::import("Crypto.Util.Padding");
  m.attr("pad") = padding.attr("pad");
  m.attr("unpad") = padding.attr("unpad");
  m.attr("get_random_bytes") = qv::import_from("Crypto.Random", "get_random_bytes");
  m.attr("base64") = py::module_::import("base64");
  m.attr("KEY") = key_from_environment();
}

py::object encrypt_param(py::object plain_text) {
  return qv::guard(
      [&]() -> py::object {
        py::object aes = qv::global("AES");
        py::object iv = qv::global("get_random_bytes")(16);
        py::object cipher = aes.attr("new")(qv::global("KEY"), aes.attr("MODE_CBC"), iv);
        py::object padded =
            qv::global("pad")(plain_text.attr("encode")("utf-8"), aes.attr("block_size"));
        py::object joined = iv + cipher.attr("encrypt")(padded);
        return qv::global("base64").attr("b64encode")(joined).attr("decode")("utf-8");
      },
      [](const py::error_already_set& e) -> py::object {
        qv::print_error("Encryption error: ", e);
        return py::none();
      });
}
constexpr qv::Entry encrypt_param_entry =
    qv::entry<&encrypt_param>("encrypt_param", [] { return qv::Params{qv::arg("plain_text")}; });

py::object decrypt_param(py::object encrypted_text) {
  return qv::guard(
      [&]() -> py::object {
        py::object raw =
            qv::global("base64").attr("b64decode")(encrypted_text.attr("encode")("utf-8"));
        py::object iv = raw[py::slice(0, 16, 1)];
        py::object body = raw[py::slice(py::int_(16), py::none(), py::none())];
        py::object aes = qv::global("AES");
        py::object cipher = aes.attr("new")(qv::global("KEY"), aes.attr("MODE_CBC"), iv);
        py::object plain = qv::global("unpad")(cipher.attr("decrypt")(body), 16);
        return plain.attr("decode")("utf-8");
      },
      [](const py::error_already_set& e) -> py::object {
        qv::print_error("Decryption error: ", e);
        return py::none();
      });
}
constexpr qv::Entry decrypt_param_entry = qv::entry<&decrypt_param>(
    "decrypt_param", [] { return qv::Params{qv::arg("encrypted_text")}; });

// Self-test of `python -m quorvel_sdk.fast args`; the names stay bound in the module. Without
// a key both steps could only fail on None, so it says what is missing instead and exits.
void main_program() {
  py::module_ m = qv::this_module();
  if (qv::global("KEY").is_none()) {
    qv::raise(PyExc_SystemExit,
              py::str("args: no key: set {} to 32 ASCII letters or digits").format(kKeyVariable));
  }
  m.attr("original_text") = py::str("Hello, this is a secret message!");
  m.attr("encrypted") = encrypt_param(m.attr("original_text"));
  qv::print(py::str("Encrypted: ") + py::str(m.attr("encrypted")));
  m.attr("decrypted") = decrypt_param(m.attr("encrypted"));
  qv::print(py::str("Decrypted: ") + py::str(m.attr("decrypted")));
}
constexpr qv::Entry main_entry = qv::entry<&main_program>("_main");

}  // namespace

PYBIND11_MODULE(args, m) {
  qv::bind_module(m);
  load_state(m);
  qv::def(m, {encrypt_param_entry, decrypt_param_entry, main_entry});
}
