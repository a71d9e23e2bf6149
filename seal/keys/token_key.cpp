// Keys by pkcs11: URI, through the token's own PKCS#11 module as p11-kit loads it. The token
// signs the digest (CKM_ECDSA) and fw-seal writes the DER itself, so no key ever passes through
// the crypto library's key loading, and no library configuration is read.
#include "seal/keys/token_key.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <vector>

#include "base/hex_digits.h"
#include "base/shown_name.h"
#include "seal/io/file_io.h"
#include "seal/io/hex_text.h"
#include "seal/io/split_text.h"

namespace {

constexpr char uri_scheme[] = "pkcs11:";
constexpr size_t longest_pin = 256;

// The attributes that name a token and an object; p11-kit matches by them.
constexpr const char* path_attribute_names[] = {"token",
                                                "manufacturer",
                                                "serial",
                                                "model",
                                                "library-manufacturer",
                                                "library-description",
                                                "library-version",
                                                "slot-description",
                                                "slot-manufacturer",
                                                "slot-id",
                                                "object",
                                                "type",
                                                "id"};
// What fw-seal takes from a URI itself: in the query, or in the path where a tool put them.
constexpr const char* query_attribute_names[] = {"pin-source", "pin-value", "module-name",
                                                 "module-path"};

bool is_one_of(const std::string& name, const auto& names) {
  for (const char* known : names) {
    if (name == known)
      return true;
  }
  return false;
}

// What fw-seal takes from a URI itself; p11-kit reads the rest.
struct token_uri {
  std::string matched;  // "pkcs11:" and the path attributes that name the token and the object
  std::string module_path;
  std::string module_name;
  std::string pin_source;  // a file, or ""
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

// The URI's attributes, each checked: known, given once, its escapes whole and no NUL among its
// bytes (a label with a NUL would be cut short at it, and name another token). No message shows
// a value: pin-value is refused before anything else, and only attribute names are quoted.
bool read_token_uri(const std::string& uri, token_uri* out, std::string* err) {
  std::string rest = uri.substr(sizeof uri_scheme - 1);
  size_t query_start = rest.find('?');
  std::vector<std::string> attributes = split_text(rest.substr(0, query_start), ';');
  size_t path_attributes = attributes.size();
  if (query_start != std::string::npos) {
    for (std::string& attribute : split_text(rest.substr(query_start + 1), '&'))
      attributes.push_back(attribute);
  }
  for (const std::string& attribute : attributes) {
    if (attribute.substr(0, attribute.find('=')) == "pin-value") {
      *err =
          "a pkcs11: URI with pin-value is refused: the PIN would show in the process list; give "
          "--pin-file FILE or pin-source=FILE";
      return false;
    }
  }
  out->matched = uri_scheme;
  std::vector<std::string> seen;
  for (size_t i = 0; i < attributes.size(); ++i) {
    const std::string& attribute = attributes[i];
    if (attribute.empty())
      continue;
    size_t equals = attribute.find('=');
    std::string name = attribute.substr(0, equals);
    bool in_path = i < path_attributes;
    if (!is_one_of(name, query_attribute_names) &&
        !(in_path && is_one_of(name, path_attribute_names))) {
      return failed(err, "a pkcs11: URI with an attribute it cannot have: " + shown_name(name));
    }
    if (equals == std::string::npos)
      return failed(err, "a pkcs11: URI with its " + name + " given no value (" + name + "=...)");
    for (const std::string& earlier : seen) {
      if (earlier == name)
        return failed(err, "a pkcs11: URI with its " + name + " given twice");
    }
    seen.push_back(name);
    std::string value;
    if (!percent_decoded(attribute.substr(equals + 1), &value))
      return failed(err, "a pkcs11: URI with a broken %-escape in its " + name);
    if (value.find('\0') != std::string::npos)
      return failed(err, "a pkcs11: URI with a NUL byte (%00) in its " + name);
    if (name == "pin-source")
      out->pin_source = value;
    else if (name == "module-path")
      out->module_path = value;
    else if (name == "module-name")
      out->module_name = value;
    else
      out->matched += (out->matched.size() == sizeof uri_scheme - 1 ? "" : ";") + attribute;
  }
  if (!out->module_path.empty() && !out->module_name.empty())
    return failed(err, "a pkcs11: URI names its module twice: give module-path or module-name");
  // pin-source is a file: a file: URI or a plain path.
  if (out->pin_source.rfind("file://", 0) == 0)
    out->pin_source.erase(0, 7);
  else if (out->pin_source.rfind("file:", 0) == 0)
    out->pin_source.erase(0, 5);
  return true;
}

#define return_value_name(name) \
  { name, #name }

// A PKCS#11 return value by its name in the standard, as messages show it.
std::string return_value_text(CK_RV rv) {
  static const struct {
    CK_RV rv;
    const char* name;
  } names[] = {
      return_value_name(CKR_CANCEL),
      return_value_name(CKR_HOST_MEMORY),
      return_value_name(CKR_SLOT_ID_INVALID),
      return_value_name(CKR_GENERAL_ERROR),
      return_value_name(CKR_FUNCTION_FAILED),
      return_value_name(CKR_ARGUMENTS_BAD),
      return_value_name(CKR_NO_EVENT),
      return_value_name(CKR_NEED_TO_CREATE_THREADS),
      return_value_name(CKR_CANT_LOCK),
      return_value_name(CKR_ATTRIBUTE_READ_ONLY),
      return_value_name(CKR_ATTRIBUTE_SENSITIVE),
      return_value_name(CKR_ATTRIBUTE_TYPE_INVALID),
      return_value_name(CKR_ATTRIBUTE_VALUE_INVALID),
      return_value_name(CKR_ACTION_PROHIBITED),
      return_value_name(CKR_DATA_INVALID),
      return_value_name(CKR_DATA_LEN_RANGE),
      return_value_name(CKR_DEVICE_ERROR),
      return_value_name(CKR_DEVICE_MEMORY),
      return_value_name(CKR_DEVICE_REMOVED),
      return_value_name(CKR_ENCRYPTED_DATA_INVALID),
      return_value_name(CKR_ENCRYPTED_DATA_LEN_RANGE),
      return_value_name(CKR_FUNCTION_CANCELED),
      return_value_name(CKR_FUNCTION_NOT_PARALLEL),
      return_value_name(CKR_FUNCTION_NOT_SUPPORTED),
      return_value_name(CKR_KEY_HANDLE_INVALID),
      return_value_name(CKR_KEY_SIZE_RANGE),
      return_value_name(CKR_KEY_TYPE_INCONSISTENT),
      return_value_name(CKR_KEY_NOT_NEEDED),
      return_value_name(CKR_KEY_CHANGED),
      return_value_name(CKR_KEY_NEEDED),
      return_value_name(CKR_KEY_INDIGESTIBLE),
      return_value_name(CKR_KEY_FUNCTION_NOT_PERMITTED),
      return_value_name(CKR_KEY_NOT_WRAPPABLE),
      return_value_name(CKR_KEY_UNEXTRACTABLE),
      return_value_name(CKR_MECHANISM_INVALID),
      return_value_name(CKR_MECHANISM_PARAM_INVALID),
      return_value_name(CKR_OBJECT_HANDLE_INVALID),
      return_value_name(CKR_OPERATION_ACTIVE),
      return_value_name(CKR_OPERATION_NOT_INITIALIZED),
      return_value_name(CKR_PIN_INCORRECT),
      return_value_name(CKR_PIN_INVALID),
      return_value_name(CKR_PIN_LEN_RANGE),
      return_value_name(CKR_PIN_EXPIRED),
      return_value_name(CKR_PIN_LOCKED),
      return_value_name(CKR_SESSION_CLOSED),
      return_value_name(CKR_SESSION_COUNT),
      return_value_name(CKR_SESSION_HANDLE_INVALID),
      return_value_name(CKR_SESSION_PARALLEL_NOT_SUPPORTED),
      return_value_name(CKR_SESSION_READ_ONLY),
      return_value_name(CKR_SESSION_EXISTS),
      return_value_name(CKR_SESSION_READ_ONLY_EXISTS),
      return_value_name(CKR_SESSION_READ_WRITE_SO_EXISTS),
      return_value_name(CKR_SIGNATURE_INVALID),
      return_value_name(CKR_SIGNATURE_LEN_RANGE),
      return_value_name(CKR_TEMPLATE_INCOMPLETE),
      return_value_name(CKR_TEMPLATE_INCONSISTENT),
      return_value_name(CKR_TOKEN_NOT_PRESENT),
      return_value_name(CKR_TOKEN_NOT_RECOGNIZED),
      return_value_name(CKR_TOKEN_WRITE_PROTECTED),
      return_value_name(CKR_USER_ALREADY_LOGGED_IN),
      return_value_name(CKR_USER_NOT_LOGGED_IN),
      return_value_name(CKR_USER_PIN_NOT_INITIALIZED),
      return_value_name(CKR_USER_TYPE_INVALID),
      return_value_name(CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
      return_value_name(CKR_USER_TOO_MANY_TYPES),
      return_value_name(CKR_RANDOM_SEED_NOT_SUPPORTED),
      return_value_name(CKR_RANDOM_NO_RNG),
      return_value_name(CKR_DOMAIN_PARAMS_INVALID),
      return_value_name(CKR_CURVE_NOT_SUPPORTED),
      return_value_name(CKR_BUFFER_TOO_SMALL),
      return_value_name(CKR_SAVED_STATE_INVALID),
      return_value_name(CKR_INFORMATION_SENSITIVE),
      return_value_name(CKR_STATE_UNSAVEABLE),
      return_value_name(CKR_CRYPTOKI_NOT_INITIALIZED),
      return_value_name(CKR_CRYPTOKI_ALREADY_INITIALIZED),
      return_value_name(CKR_MUTEX_BAD),
      return_value_name(CKR_MUTEX_NOT_LOCKED),
      return_value_name(CKR_NEW_PIN_MODE),
      return_value_name(CKR_NEXT_OTP),
      return_value_name(CKR_EXCEEDED_MAX_ITERATIONS),
      return_value_name(CKR_FIPS_SELF_TEST_FAILED),
      return_value_name(CKR_LIBRARY_LOAD_FAILED),
      return_value_name(CKR_PIN_TOO_WEAK),
      return_value_name(CKR_PUBLIC_KEY_INVALID),
      return_value_name(CKR_FUNCTION_REJECTED),
  };
  for (const auto& known : names) {
    if (known.rv == rv)
      return known.name;
  }
  char text[40];
  snprintf(text, sizeof text, "CKR 0x%08lX", static_cast<unsigned long>(rv));
  return text;
}

#undef return_value_name

// "(C_Login: CKR_PIN_INCORRECT)": the call and what it returned.
std::string call_failure(const char* call, CK_RV rv) {
  return std::string("(") + call + ": " + return_value_text(rv) + ")";
}

// The PIN, wiped when it goes.
struct token_pin {
  char text[longest_pin + 1] = {};
  size_t length = 0;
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
  pin->length = length;
  pin->given = true;
  return true;
}

// A PIN as this run read it: the PIN, or why it gave none.
struct remembered_pin {
  std::string path;
  token_pin pin;
  std::string problem;
};

// A module this run loaded by its path, initialized.
struct loaded_module {
  std::string path;
  CK_FUNCTION_LIST* functions = nullptr;
};

// An open session on one token of one module, and its login.
struct token_session {
  CK_FUNCTION_LIST* module = nullptr;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  bool logged_in = false;
  // Why the one login failed: the PIN is not tried again, which would count against the token's
  // retries.
  std::string login_problem;
};

// What a run holds of its tokens until a token_keys_in_use lets it go. A command reads a key
// more than once (to check it, to name it, to sign), and a FIFO or a pipe gives its PIN only to
// the first reader: each PIN file is read once, each module loaded once, each token logged in to
// once.
struct token_run {
  std::list<remembered_pin> pins;
  std::vector<loaded_module> modules;
  CK_FUNCTION_LIST** configured = nullptr;  // p11-kit's configured modules, once asked for
  bool configured_tried = false;
  std::list<token_session> sessions;
};

token_run& run_tokens() {
  static token_run run;
  return run;
}

// The PIN of `path`, read on the first call for it. Null with `err` when it gives none.
const token_pin* pin_of(const std::string& path, std::string* err) {
  for (const remembered_pin& known : run_tokens().pins) {
    if (known.path == path)
      return known.pin.given || failed(err, known.problem) ? &known.pin : nullptr;
  }
  remembered_pin& read = run_tokens().pins.emplace_back();
  read.path = path;
  if (read_pin(path, &read.pin, &read.problem))
    return &read.pin;
  failed(err, read.problem);
  return nullptr;
}

void forget_known_keys();

void release_tokens() {
  token_run& run = run_tokens();
  for (token_session& session : run.sessions) {
    if (session.logged_in)
      session.module->C_Logout(session.handle);
    session.module->C_CloseSession(session.handle);
  }
  forget_known_keys();
  run.sessions.clear();
  for (loaded_module& module : run.modules) {
    p11_kit_module_finalize(module.functions);
    p11_kit_module_release(module.functions);
  }
  run.modules.clear();
  if (run.configured != nullptr)
    p11_kit_modules_finalize_and_release(run.configured);
  run.configured = nullptr;
  run.configured_tried = false;
  run.pins.clear();
}

// The module at `path`, loaded and initialized on its first use.
bool module_by_path(const std::string& path, CK_FUNCTION_LIST** out, std::string* err) {
  for (const loaded_module& module : run_tokens().modules) {
    if (module.path == path) {
      *out = module.functions;
      return true;
    }
  }
  if (access(path.c_str(), R_OK) != 0) {
    int error = errno;
    return failed(
        err, shown_name(path) + ": cannot load the PKCS#11 module (" + errno_text(error) + ")");
  }
  CK_FUNCTION_LIST* functions = p11_kit_module_load(path.c_str(), 0);
  if (functions == nullptr) {
    return failed(err, shown_name(path) +
                           ": cannot load the PKCS#11 module (not a PKCS#11 module: no "
                           "C_GetFunctionList it can call)");
  }
  CK_RV rv = p11_kit_module_initialize(functions);
  if (rv != CKR_OK) {
    p11_kit_module_release(functions);
    return failed(err, shown_name(path) + ": the PKCS#11 module does not start " +
                           call_failure("C_Initialize", rv));
  }
  run_tokens().modules.push_back({path, functions});
  *out = functions;
  return true;
}

// The modules p11-kit is configured with, loaded and initialized on their first use.
bool configured_modules(CK_FUNCTION_LIST*** out, std::string* err) {
  token_run& run = run_tokens();
  if (!run.configured_tried) {
    run.configured_tried = true;
    run.configured = p11_kit_modules_load_and_initialize(0);
  }
  *out = run.configured;
  if (run.configured == nullptr || run.configured[0] == nullptr) {
    return failed(err,
                  "p11-kit has no PKCS#11 module configured that starts: name one by the "
                  "URI's module-path");
  }
  return true;
}

// The modules a URI's token is looked for in.
bool modules_for(const token_uri& parsed, std::vector<CK_FUNCTION_LIST*>* out, std::string* err) {
  out->clear();
  if (!parsed.module_path.empty()) {
    CK_FUNCTION_LIST* module = nullptr;
    if (!module_by_path(parsed.module_path, &module, err))
      return false;
    out->push_back(module);
    return true;
  }
  CK_FUNCTION_LIST** configured = nullptr;
  if (!configured_modules(&configured, err))
    return false;
  if (!parsed.module_name.empty()) {
    CK_FUNCTION_LIST* module = p11_kit_module_for_name(configured, parsed.module_name.c_str());
    if (module == nullptr) {
      return failed(err, "no PKCS#11 module named " + shown_name(parsed.module_name) +
                             " in p11-kit's configuration");
    }
    out->push_back(module);
    return true;
  }
  for (CK_FUNCTION_LIST** module = configured; *module != nullptr; ++module)
    out->push_back(*module);
  return true;
}

void free_p11_kit_uri(P11KitUri* uri) {
  p11_kit_uri_free(uri);
}
using p11_kit_uri_holder = holder<P11KitUri*, nullptr, free_p11_kit_uri>;

// A fixed-width field of the standard's structures, without its padding blanks.
std::string padded_text(const unsigned char* field, size_t width) {
  while (width > 0 && field[width - 1] == ' ')
    --width;
  return std::string(reinterpret_cast<const char*>(field), width);
}

// Names as a message lists them: sorted, whatever order a module gave them in.
std::string joined_in_order(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names)
    out += (out.empty() ? "" : ", ") + name;
  return out;
}

// One token a URI matched.
struct matched_token {
  CK_FUNCTION_LIST* module;
  CK_SLOT_ID slot;
  CK_TOKEN_INFO info;
};

// The one token of `modules` that `match` names.
bool find_token(P11KitUri* match, const std::vector<CK_FUNCTION_LIST*>& modules,
                const std::string& shown, matched_token* out, std::string* err) {
  std::vector<matched_token> found;
  CK_SLOT_ID wanted_slot = p11_kit_uri_get_slot_id(match);
  for (CK_FUNCTION_LIST* module : modules) {
    CK_INFO info;
    if (module->C_GetInfo(&info) != CKR_OK || p11_kit_uri_match_module_info(match, &info) != 1)
      continue;
    CK_ULONG count = 0;
    CK_RV rv = module->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count);
    if (rv == CKR_OK && count > 0)
      rv = module->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK)
      return failed(
          err, shown + ": cannot list the module's tokens " + call_failure("C_GetSlotList", rv));
    slots.resize(count);
    for (CK_SLOT_ID slot : slots) {
      if (wanted_slot != static_cast<CK_SLOT_ID>(-1) && slot != wanted_slot)
        continue;
      CK_SLOT_INFO slot_info;
      matched_token token{module, slot, {}};
      // A token taken out meanwhile is not there.
      if (module->C_GetSlotInfo(slot, &slot_info) != CKR_OK ||
          p11_kit_uri_match_slot_info(match, &slot_info) != 1 ||
          module->C_GetTokenInfo(slot, &token.info) != CKR_OK ||
          p11_kit_uri_match_token_info(match, &token.info) != 1) {
        continue;
      }
      found.push_back(token);
    }
  }
  if (found.empty())
    return failed(err, shown + ": no token it names is present (" + std::to_string(modules.size()) +
                           " module(s) asked)");
  if (found.size() > 1) {
    std::vector<std::string> names;
    for (const matched_token& token : found) {
      names.push_back(
          shown_name(padded_text(token.info.label, sizeof token.info.label)) + " (serial " +
          shown_name(padded_text(token.info.serialNumber, sizeof token.info.serialNumber)) + ")");
    }
    return failed(err, shown + ": " + std::to_string(found.size()) + " tokens match it: " +
                           joined_in_order(names) + "; name one by token= or serial=");
  }
  *out = found[0];
  return true;
}

// The run's session on `token`, opened on its first use.
bool session_on(const matched_token& token, const std::string& shown, token_session** out,
                std::string* err) {
  for (token_session& session : run_tokens().sessions) {
    if (session.module == token.module && session.slot == token.slot) {
      *out = &session;
      return true;
    }
  }
  token_session opened;
  opened.module = token.module;
  opened.slot = token.slot;
  CK_RV rv =
      token.module->C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &opened.handle);
  if (rv != CKR_OK)
    return failed(
        err, shown + ": cannot open a session on its token " + call_failure("C_OpenSession", rv));
  run_tokens().sessions.push_back(opened);
  *out = &run_tokens().sessions.back();
  return true;
}

bool is_pin_refusal(CK_RV rv) {
  return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE ||
         rv == CKR_PIN_EXPIRED || rv == CKR_PIN_LOCKED;
}

// A login as `user` with `pin`: "" when it passed, else why not.
std::string login_problem(token_session* session, CK_USER_TYPE user, const token_pin& pin,
                          const std::string& shown) {
  CK_RV rv = session->module->C_Login(
      session->handle, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.text)),
      pin.length);
  if (rv == CKR_OK || (rv == CKR_USER_ALREADY_LOGGED_IN && user == CKU_USER))
    return "";
  if (is_pin_refusal(rv))
    return shown + ": the token refused the PIN (" + return_value_text(rv) + ")";
  return shown + ": cannot log in to the token " + call_failure("C_Login", rv);
}

// The run's one login to the session's token, with `pin`.
bool log_in(token_session* session, const matched_token& token, const token_pin& pin,
            const std::string& shown, std::string* err) {
  if (session->logged_in || (token.info.flags & CKF_LOGIN_REQUIRED) == 0)
    return true;
  if (!session->login_problem.empty())
    return failed(err, session->login_problem);
  session->login_problem = login_problem(session, CKU_USER, pin, shown);
  session->logged_in = session->login_problem.empty();
  return session->logged_in || failed(err, session->login_problem);
}

// The objects of the session that `match` fits.
bool find_objects(token_session* session, std::vector<CK_ATTRIBUTE> match, const std::string& shown,
                  std::vector<CK_OBJECT_HANDLE>* out, std::string* err) {
  CK_FUNCTION_LIST* module = session->module;
  CK_RV rv = module->C_FindObjectsInit(session->handle, match.data(), match.size());
  if (rv != CKR_OK)
    return failed(err,
                  shown + ": cannot search the token " + call_failure("C_FindObjectsInit", rv));
  out->clear();
  CK_OBJECT_HANDLE batch[16];
  CK_ULONG count = 0;
  while ((rv = module->C_FindObjects(session->handle, batch, 16, &count)) == CKR_OK && count > 0)
    out->insert(out->end(), batch, batch + count);
  module->C_FindObjectsFinal(session->handle);
  return rv == CKR_OK ||
         failed(err, shown + ": cannot search the token " + call_failure("C_FindObjects", rv));
}

// The bytes of one attribute; false where the object has none or keeps it to itself.
bool attribute_bytes(token_session* session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                     std::string* out) {
  CK_ATTRIBUTE attribute = {type, nullptr, 0};
  if (session->module->C_GetAttributeValue(session->handle, object, &attribute, 1) != CKR_OK ||
      attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return false;
  }
  out->assign(attribute.ulValueLen, '\0');
  attribute.pValue = out->data();
  if (session->module->C_GetAttributeValue(session->handle, object, &attribute, 1) != CKR_OK)
    return false;
  out->resize(attribute.ulValueLen);
  return true;
}

// An object as a message names it: its label and its ID.
std::string object_name(token_session* session, CK_OBJECT_HANDLE object) {
  std::string label;
  std::string id;
  attribute_bytes(session, object, CKA_LABEL, &label);
  attribute_bytes(session, object, CKA_ID, &id);
  return shown_name(label) + " (ID " +
         (id.empty() ? "none"
                     : hex_text(reinterpret_cast<const unsigned char*>(id.data()), id.size())) +
         ")";
}

// The DER of the named curve P-256, as CKA_EC_PARAMS holds it.
constexpr unsigned char p256_parameters[] = {0x06, 0x08, 0x2a, 0x86, 0x48,
                                             0xce, 0x3d, 0x03, 0x01, 0x07};

void free_x509_pubkey(X509_PUBKEY* key) {
  X509_PUBKEY_free(key);
}
using x509_pubkey = holder<X509_PUBKEY*, nullptr, free_x509_pubkey>;

// A P-256 public key of the point `point` (SEC 1 encoded, as CKA_EC_POINT holds it, within its
// DER OCTET STRING or, as some tokens give it, without).
bool key_of_point(std::string point, key_holder* out) {
  if (point.size() >= 2 && point[0] == 0x04 &&
      static_cast<unsigned char>(point[1]) == point.size() - 2) {
    point.erase(0, 2);
  }
  x509_pubkey written(X509_PUBKEY_new());
  auto* encoded = static_cast<unsigned char*>(OPENSSL_malloc(point.size() + 1));
  if (!written || encoded == nullptr) {
    OPENSSL_free(encoded);
    return false;
  }
  memcpy(encoded, point.data(), point.size());
  if (X509_PUBKEY_set0_param(written.get(), OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_OBJECT,
                             OBJ_nid2obj(NID_X9_62_prime256v1), encoded,
                             static_cast<int>(point.size())) != 1) {
    OPENSSL_free(encoded);
    return false;
  }
  unsigned char* der = nullptr;
  int length = i2d_X509_PUBKEY(written.get(), &der);
  if (length <= 0)
    return false;
  const unsigned char* bytes = der;
  out->reset(d2i_PUBKEY(nullptr, &bytes, length));
  OPENSSL_free(der);
  return static_cast<bool>(*out);
}

// One key object on the token, with the session it was found through.
struct found_key {
  CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
  token_session* session = nullptr;
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  const token_pin* pin = nullptr;
};

// A key this run found, by the URI, the kind and the PIN file it was asked for with: a command
// reads one key several times (to check it, to name it, to sign), and the token is searched
// once.
struct known_key {
  std::string uri;
  bool is_private = false;
  std::string pin_file;
  found_key found;
  std::string public_der;
};

std::list<known_key>& run_keys() {
  static std::list<known_key> keys;
  return keys;
}

void forget_known_keys() {
  run_keys().clear();
}

const known_key* key_known(const std::string& uri, bool is_private, const std::string& pin_file) {
  for (const known_key& known : run_keys()) {
    if (known.uri == uri && known.is_private == is_private && known.pin_file == pin_file)
      return &known;
  }
  return nullptr;
}

// Whether the key object is an EC key on P-256; `point` gets its CKA_EC_POINT where it has one.
bool is_p256_object(token_session* session, CK_OBJECT_HANDLE object, std::string* point) {
  CK_KEY_TYPE type = 0;
  CK_ATTRIBUTE attribute = {CKA_KEY_TYPE, &type, sizeof type};
  std::string parameters;
  if (session->module->C_GetAttributeValue(session->handle, object, &attribute, 1) != CKR_OK ||
      type != CKK_EC || !attribute_bytes(session, object, CKA_EC_PARAMS, &parameters) ||
      parameters !=
          std::string(reinterpret_cast<const char*>(p256_parameters), sizeof p256_parameters)) {
    return false;
  }
  if (!attribute_bytes(session, object, CKA_EC_POINT, point))
    point->clear();
  return true;
}

// The one key object that the URI names, on the one token it names: a private key where
// `is_private` or the URI's type says so (read through the run's login), else a public key.
bool find_key(const std::string& uri, bool is_private, const std::string& pin_file, found_key* out,
              std::string* err) {
  token_uri parsed;
  if (!read_token_uri(uri, &parsed, err))
    return false;
  std::string shown = shown_name(uri);
  p11_kit_uri_holder match(p11_kit_uri_new());
  int parse_result =
      match ? p11_kit_uri_parse(parsed.matched.c_str(), P11_KIT_URI_FOR_ANY, match.get())
            : P11_KIT_URI_NO_MEMORY;
  if (parse_result != P11_KIT_URI_OK || p11_kit_uri_any_unrecognized(match.get())) {
    const char* why = parse_result == P11_KIT_URI_BAD_SYNTAX     ? "P11_KIT_URI_BAD_SYNTAX"
                      : parse_result == P11_KIT_URI_BAD_VERSION  ? "P11_KIT_URI_BAD_VERSION"
                      : parse_result == P11_KIT_URI_BAD_ENCODING ? "P11_KIT_URI_BAD_ENCODING"
                      : parse_result == P11_KIT_URI_OK           ? "an attribute it does not know"
                                                                 : "P11_KIT_URI_UNEXPECTED";
    return failed(err,
                  shown + ": p11-kit cannot read its token or object attributes (" + why + ")");
  }
  CK_OBJECT_CLASS key_class = is_private ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
  const CK_ATTRIBUTE* type = p11_kit_uri_get_attribute(match.get(), CKA_CLASS);
  if (type != nullptr && type->ulValueLen == sizeof key_class)
    memcpy(&key_class, type->pValue, sizeof key_class);
  if (key_class != CKO_PRIVATE_KEY && key_class != CKO_PUBLIC_KEY)
    return failed(err, shown + ": its type names no key (type=private or type=public)");
  if (is_private && key_class != CKO_PRIVATE_KEY)
    return failed(err, shown + ": type=public names no private key to sign with");
  bool needs_login = key_class == CKO_PRIVATE_KEY;
  const token_pin* pin = nullptr;
  std::string pin_path = parsed.pin_source.empty() ? pin_file : parsed.pin_source;
  if (!pin_path.empty() && (pin = pin_of(pin_path, err)) == nullptr)
    return false;
  if (needs_login && pin == nullptr) {
    return failed(
        err,
        shown + ": a private key on a token needs its PIN: give --pin-file FILE or pin-source");
  }
  std::vector<CK_FUNCTION_LIST*> modules;
  matched_token token;
  token_session* session = nullptr;
  if (!modules_for(parsed, &modules, err) ||
      !find_token(match.get(), modules, shown, &token, err) ||
      !session_on(token, shown, &session, err) ||
      (needs_login && !log_in(session, token, *pin, shown, err))) {
    return false;
  }
  CK_ULONG count = 0;
  CK_ATTRIBUTE* named = p11_kit_uri_get_attributes(match.get(), &count);
  std::vector<CK_ATTRIBUTE> wanted;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (named[i].type != CKA_CLASS)
      wanted.push_back(named[i]);
  }
  wanted.push_back({CKA_CLASS, &key_class, sizeof key_class});
  std::vector<CK_OBJECT_HANDLE> objects;
  if (!find_objects(session, wanted, shown, &objects, err))
    return false;
  const char* kind = key_class == CKO_PRIVATE_KEY ? "private" : "public";
  if (objects.empty())
    return failed(err, shown + ": no " + kind + " key of that name on the token");
  if (objects.size() > 1) {
    std::vector<std::string> names;
    for (CK_OBJECT_HANDLE object : objects)
      names.push_back(object_name(session, object));
    return failed(err, shown + ": " + std::to_string(objects.size()) + " " + kind +
                           " keys on the token match it: " + joined_in_order(names) +
                           "; name one by object= or id=");
  }
  out->key_class = key_class;
  out->session = session;
  out->object = objects[0];
  out->pin = pin;
  return true;
}

// The public key that belongs to a private key object: the token's CKA_PUBLIC_KEY_INFO, where
// it fills it, else the public-key object of the same CKA_ID, else the private key's own
// CKA_EC_POINT.
bool public_key_of_private(const found_key& found, const std::string& shown,
                           const std::string& private_point, key_holder* out, std::string* err) {
  std::string info;
  if (attribute_bytes(found.session, found.object, CKA_PUBLIC_KEY_INFO, &info) && !info.empty()) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(info.data());
    out->reset(d2i_PUBKEY(nullptr, &bytes, static_cast<long>(info.size())));
    ERR_clear_error();
    if (*out)
      return true;
  }
  std::string id;
  if (attribute_bytes(found.session, found.object, CKA_ID, &id) && !id.empty()) {
    CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY;
    std::vector<CK_OBJECT_HANDLE> objects;
    if (!find_objects(
            found.session,
            {{CKA_CLASS, &public_class, sizeof public_class}, {CKA_ID, id.data(), id.size()}},
            shown, &objects, err)) {
      return false;
    }
    std::string point;
    if (objects.size() == 1 && is_p256_object(found.session, objects[0], &point) &&
        !point.empty()) {
      return key_of_point(point, out) ||
             failed(err, shown + ": the token's public key is no P-256 point");
    }
  }
  if (!private_point.empty()) {
    return key_of_point(private_point, out) ||
           failed(err, shown + ": the token's public key is no P-256 point");
  }
  return failed(err, shown +
                         ": the token holds no public key for the private key (no "
                         "CKA_PUBLIC_KEY_INFO, and no one public key of its CKA_ID)");
}

}  // namespace

token_keys_in_use::~token_keys_in_use() {
  release_tokens();
}

bool is_token_key_name(const std::string& name) {
  return name.rfind(uri_scheme, 0) == 0;
}

bool load_token_key(const std::string& uri, bool is_private, const std::string& pin_file,
                    key_holder* key, std::string* err) {
  std::string shown = shown_name(uri);
  if (const known_key* known = key_known(uri, is_private, pin_file)) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(known->public_der.data());
    key->reset(d2i_PUBKEY(nullptr, &bytes, static_cast<long>(known->public_der.size())));
    ERR_clear_error();
    return static_cast<bool>(*key) ||
           failed(err, shown + ": the library cannot read the token's public key again");
  }
  found_key found;
  if (!find_key(uri, is_private, pin_file, &found, err))
    return false;
  std::string point;
  if (!is_p256_object(found.session, found.object, &point))
    return failed(err, shown + " is not an ECDSA P-256 key");
  bool loaded = found.key_class == CKO_PRIVATE_KEY
                    ? public_key_of_private(found, shown, point, key, err)
                    : (!point.empty() && key_of_point(point, key)) ||
                          failed(err, shown + ": the token's public key is no P-256 point");
  unsigned char* der = nullptr;
  int length = loaded ? i2d_PUBKEY(key->get(), &der) : 0;
  if (length > 0) {
    run_keys().push_back({uri, is_private, pin_file, found,
                          std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length))});
  }
  OPENSSL_free(der);
  ERR_clear_error();
  return loaded;
}

bool token_sign_digest(const std::string& uri, const std::string& pin_file,
                       const unsigned char (&digest)[token_digest_bytes], std::string* der,
                       std::string* err) {
  found_key found;
  std::string point;
  std::string shown = shown_name(uri);
  if (const known_key* known = key_known(uri, true, pin_file))
    found = known->found;
  else if (!find_key(uri, true, pin_file, &found, err))
    return false;
  if (!is_p256_object(found.session, found.object, &point))
    return failed(err, shown + " is not an ECDSA P-256 key");
  token_session* session = found.session;
  CK_MECHANISM mechanism = {CKM_ECDSA, nullptr, 0};
  CK_RV rv = session->module->C_SignInit(session->handle, &mechanism, found.object);
  if (rv != CKR_OK)
    return failed(err,
                  shown + ": the token does not sign with it " + call_failure("C_SignInit", rv));
  // A key that wants the PIN for every use gets it once more, for this signature alone.
  CK_BBOOL always_authenticate = CK_FALSE;
  CK_ATTRIBUTE asks = {CKA_ALWAYS_AUTHENTICATE, &always_authenticate, sizeof always_authenticate};
  if (session->module->C_GetAttributeValue(session->handle, found.object, &asks, 1) == CKR_OK &&
      always_authenticate == CK_TRUE) {
    std::string problem = login_problem(session, CKU_CONTEXT_SPECIFIC, *found.pin, shown);
    if (!problem.empty()) {
      // Ends the signing operation the token began.
      unsigned char unused[2 * token_digest_bytes];
      CK_ULONG unused_length = sizeof unused;
      session->module->C_Sign(session->handle, const_cast<unsigned char*>(digest),
                              token_digest_bytes, unused, &unused_length);
      return failed(err, problem);
    }
  }
  unsigned char signature[2 * token_digest_bytes];
  CK_ULONG length = sizeof signature;
  rv = session->module->C_Sign(session->handle, const_cast<unsigned char*>(digest),
                               token_digest_bytes, signature, &length);
  if (rv != CKR_OK)
    return failed(err, shown + ": the token does not sign with it " + call_failure("C_Sign", rv));
  if (length != sizeof signature)
    return failed(err, shown + ": the token's signature is not 64 bytes of r and s");
  // r and s as the DER the device reads.
  ECDSA_SIG* parsed = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(signature, token_digest_bytes, nullptr);
  BIGNUM* s = BN_bin2bn(signature + token_digest_bytes, token_digest_bytes, nullptr);
  unsigned char* encoded = nullptr;
  int encoded_length = 0;
  if (parsed != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(parsed, r, s) == 1) {
    r = nullptr;
    s = nullptr;
    encoded_length = i2d_ECDSA_SIG(parsed, &encoded);
  }
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(parsed);
  if (encoded_length <= 0) {
    ERR_clear_error();
    return failed(err, shown + ": the library cannot write the token's signature as DER");
  }
  der->assign(reinterpret_cast<char*>(encoded), static_cast<size_t>(encoded_length));
  OPENSSL_free(encoded);
  return true;
}
