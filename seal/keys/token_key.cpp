// Keys by pkcs11: URI through the library's pkcs11 engine (libp11). The engine interface is
// deprecated in OpenSSL 3.0 and this is the one file that uses it; a provider that loads keys
// by URI can take its place here, behind load_token_key, when the library offers one.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "seal/keys/token_key.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <unistd.h>

#ifndef OPENSSL_NO_ENGINE
#include <openssl/engine.h>
#include <openssl/ui.h>
#endif

#include <list>
#include <vector>

#include "base/hex_digits.h"
#include "base/shown_name.h"
#include "seal/io/file_io.h"
#include "seal/io/split_text.h"

namespace {

constexpr char uri_scheme[] = "pkcs11:";
constexpr size_t longest_pin = 256;

// What fw-seal takes from a URI itself; the engine gets the rest.
struct token_uri {
  std::string object;       // "pkcs11:" and the path attributes that name the object
  std::string module_path;  // "" for the engine's default
  std::string pin_source;   // a file, or ""
  bool holds_pin_value = false;
};

// %XX as the byte it stands for; false for a broken escape.
bool percent_decoded(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    unsigned char byte = 0;
    if (i + 2 >= text.size() || !decode_hex_bytes(text.c_str() + i + 1, &byte, 1))
      return false;
    out->push_back(static_cast<char>(byte));
    i += 2;
  }
  return true;
}

// pin-value, pin-source and module-path are taken from the path or the query, wherever a tool
// put them; the object's own attributes stay in the path the engine reads.
bool read_token_uri(const std::string& uri, token_uri* out, std::string* err) {
  std::string rest = uri.substr(sizeof uri_scheme - 1);
  size_t query_start = rest.find('?');
  std::vector<std::string> attributes = split_text(rest.substr(0, query_start), ';');
  size_t path_attributes = attributes.size();
  if (query_start != std::string::npos) {
    for (std::string& attribute : split_text(rest.substr(query_start + 1), '&'))
      attributes.push_back(attribute);
  }
  out->object = uri_scheme;
  for (size_t i = 0; i < attributes.size(); ++i) {
    const std::string& attribute = attributes[i];
    size_t equals = attribute.find('=');
    std::string name = attribute.substr(0, equals);
    std::string value;
    if (name == "pin-value") {
      out->holds_pin_value = true;
    } else if (name == "pin-source" || name == "module-path") {
      if (!percent_decoded(equals == std::string::npos ? "" : attribute.substr(equals + 1),
                           &value)) {
        return failed(err, "a pkcs11: URI with a broken %-escape in its " + name);
      }
      (name == "pin-source" ? out->pin_source : out->module_path) = value;
    } else if (i < path_attributes && !attribute.empty()) {
      out->object += (out->object.size() == sizeof uri_scheme - 1 ? "" : ";") + attribute;
    }
  }
  // pin-source is a file: a file: URI or a plain path.
  if (out->pin_source.rfind("file://", 0) == 0)
    out->pin_source.erase(0, 7);
  else if (out->pin_source.rfind("file:", 0) == 0)
    out->pin_source.erase(0, 5);
  return true;
}

// The PIN, wiped when it goes.
struct token_pin {
  char text[longest_pin + 1] = {};
  bool given = false;
  token_pin() = default;
  token_pin(const token_pin&) = delete;
  token_pin& operator=(const token_pin&) = delete;
  ~token_pin() { OPENSSL_cleanse(text, sizeof text); }
};

// The first line of `path`, without its line end, read up to that line end and never past the
// longest PIN: a writer that keeps a pipe open after the PIN is not waited for.
bool read_pin(const std::string& path, token_pin* pin, std::string* err) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  int error = errno;
  if (!fd)
    return failed(err, shown_name(path) + ": cannot read the PIN (" + errno_text(error) + ")");
  size_t got = 0;
  size_t length = 0;
  while (got < longest_pin + 1) {
    ssize_t n = read(fd.get(), pin->text + got, longest_pin + 1 - got);
    error = errno;
    if (n < 0 && error == EINTR)
      continue;
    if (n < 0)
      return failed(err, shown_name(path) + ": cannot read the PIN (" + errno_text(error) + ")");
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
    while (length < got && pin->text[length] != '\n' && pin->text[length] != '\r')
      ++length;
    if (length < got)
      break;
  }
  if (length > longest_pin) {
    return failed(err,
                  shown_name(path) + ": its first line is longer than a PIN (256 bytes at most)");
  }
  OPENSSL_cleanse(pin->text + length, sizeof pin->text - length);
  if (length == 0)
    return failed(err, shown_name(path) + ": holds no PIN on its first line");
  pin->given = true;
  return true;
}

// A PIN as this run read it: the PIN, or why it gave none.
struct remembered_pin {
  std::string path;
  token_pin pin;
  std::string problem;
};

// Every PIN this run read, by the name it was read from. A command loads a key more than once
// (to check it, to name it, to sign), and a FIFO or a pipe gives its PIN only to the first
// reader: each name is read once, and every key after the first gets the same bytes. A
// token_keys_in_use wipes them.
std::list<remembered_pin>& run_pins() {
  static std::list<remembered_pin> pins;
  return pins;
}

// The PIN of `path`, read on the first call for it. Null with `err` when it gives none.
const token_pin* pin_of(const std::string& path, std::string* err) {
  for (const remembered_pin& known : run_pins()) {
    if (known.path == path)
      return known.pin.given || failed(err, known.problem) ? &known.pin : nullptr;
  }
  remembered_pin& read = run_pins().emplace_back();
  read.path = path;
  if (read_pin(path, &read.pin, &read.problem))
    return &read.pin;
  failed(err, read.problem);
  return nullptr;
}

// A key of its own that holds only the public half.
bool public_copy(EVP_PKEY* key, key_holder* out) {
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  if (length <= 0)
    return false;
  const unsigned char* bytes = der;
  out->reset(d2i_PUBKEY(nullptr, &bytes, length));
  OPENSSL_free(der);
  return static_cast<bool>(*out);
}

// What the library queued, as one reason: the first one queued, the deepest cause.
struct queued_reason {
  std::string first;
  bool pin_refused = false;
  bool not_found = false;
};

queued_reason take_queued_reason() {
  queued_reason out;
  for (unsigned long code; (code = ERR_get_error()) != 0;) {
    const char* reason = ERR_reason_error_string(code);
    std::string text = reason != nullptr ? reason : "";
    if (out.first.empty())
      out.first = text;
    out.pin_refused = out.pin_refused || text.find("PIN") != std::string::npos;
    out.not_found = out.not_found || text.find("not found") != std::string::npos;
  }
  if (out.first.empty())
    out.first = "the engine gave no reason";
  return out;
}

// Why the token gave no key, as one line.
std::string load_problem(const std::string& uri, bool is_private) {
  queued_reason why = take_queued_reason();
  std::string shown = shown_name(uri);
  if (why.pin_refused)
    return shown + ": the token refused the PIN (" + why.first + ")";
  if (why.not_found)
    return shown + ": no " + (is_private ? "private" : "public") + " key of that name on the token";
  return shown + ": cannot load the key from its token (" + why.first + ")";
}

#ifndef OPENSSL_NO_ENGINE

void free_engine(ENGINE* engine) {
  ENGINE_free(engine);
}
void finish_engine(ENGINE* engine) {
  ENGINE_finish(engine);
  ENGINE_free(engine);
}
using engine_reference = holder<ENGINE*, nullptr, free_engine>;
using started_engine = holder<ENGINE*, nullptr, finish_engine>;

// One engine for the run, started with the module of the first URI and kept for the keys after
// it; a token_keys_in_use lets it go.
struct token_engine {
  started_engine engine;
  std::string module_path;
};

token_engine& run_engine() {
  static token_engine engine;
  return engine;
}

bool start_engine(const std::string& module_path, std::string* err) {
  token_engine& current = run_engine();
  if (current.engine) {
    if (current.module_path == module_path)
      return true;
    return failed(err, "the pkcs11: URIs of one run must name one module");
  }
  engine_reference found(ENGINE_by_id("pkcs11"));
  if (!found) {
    ERR_clear_error();
    *err =
        "the library's pkcs11 engine is not installed (Debian: libengine-pkcs11-openssl); it "
        "loads the keys that pkcs11: URIs name";
    return false;
  }
  // The engine's own messages on standard error would come beside fw-seal's one line.
  ENGINE_ctrl_cmd_string(found.get(), "QUIET", nullptr, 1);
  if ((!module_path.empty() &&
       ENGINE_ctrl_cmd_string(found.get(), "MODULE_PATH", module_path.c_str(), 0) != 1) ||
      ENGINE_init(found.get()) != 1) {
    return failed(err, "the pkcs11 engine does not start (" + take_queued_reason().first + ")");
  }
  current.engine.reset(found.release());
  current.module_path = module_path;
  return true;
}

bool load_through_engine(const token_uri& parsed, const std::string& uri, bool is_private,
                         const token_pin& pin, key_holder* key, std::string* err) {
  if (!start_engine(parsed.module_path, err))
    return false;
  ENGINE* engine = run_engine().engine.get();
  if (pin.given && ENGINE_ctrl_cmd_string(engine, "PIN", pin.text, 0) != 1)
    return failed(err, load_problem(uri, is_private));
  // A user interface that asks nothing: the PIN comes from its file or not at all, never from a
  // prompt on the terminal.
  UI_METHOD* no_prompt = const_cast<UI_METHOD*>(UI_null());
  key->reset(is_private
                 ? ENGINE_load_private_key(engine, parsed.object.c_str(), no_prompt, nullptr)
                 : ENGINE_load_public_key(engine, parsed.object.c_str(), no_prompt, nullptr));
  if (!*key)
    return failed(err, load_problem(uri, is_private));
  ERR_clear_error();
  return true;
}

void release_engine() {
  run_engine().engine.reset(nullptr);
  run_engine().module_path.clear();
}

#else

void release_engine() {}

bool load_through_engine(const token_uri&, const std::string&, bool, const token_pin&, key_holder*,
                         std::string* err) {
  return failed(err,
                "this fw-seal was built against a library without engines: no keys by pkcs11: URI");
}

#endif

}  // namespace

token_keys_in_use::~token_keys_in_use() {
  release_engine();
  run_pins().clear();
}

bool is_token_key_name(const std::string& name) {
  return name.rfind(uri_scheme, 0) == 0;
}

bool load_token_key(const std::string& uri, bool is_private, const std::string& pin_file,
                    key_holder* key, std::string* err) {
  token_uri parsed;
  if (!read_token_uri(uri, &parsed, err))
    return false;
  // Not even its name is shown: the URI holds the PIN.
  if (parsed.holds_pin_value) {
    *err =
        "a pkcs11: URI with pin-value is refused: the PIN would show in the process list; give "
        "--pin-file FILE or pin-source=FILE";
    return false;
  }
  if (!parsed.module_path.empty() && access(parsed.module_path.c_str(), R_OK) != 0) {
    int error = errno;
    return failed(err, shown_name(parsed.module_path) + ": cannot load the PKCS#11 module (" +
                           errno_text(error) + ")");
  }
  const token_pin no_pin;
  const token_pin* pin = &no_pin;
  std::string pin_path = parsed.pin_source.empty() ? pin_file : parsed.pin_source;
  if (!pin_path.empty() && (pin = pin_of(pin_path, err)) == nullptr)
    return false;
  if (is_private && !pin->given) {
    return failed(
        err, shown_name(uri) +
                 ": a private key on a token needs its PIN: give --pin-file FILE or pin-source");
  }
  key_holder loaded;
  if (!load_through_engine(parsed, uri, is_private, *pin, &loaded, err))
    return false;
  if (is_private) {
    *key = std::move(loaded);
    return true;
  }
  if (!public_copy(loaded.get(), key)) {
    ERR_clear_error();
    return failed(err,
                  shown_name(uri) + ": the token's key has no public half the library can read");
  }
  return true;
}
