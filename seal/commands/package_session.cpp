#include "seal/commands/package_session.h"

#include <openssl/crypto.h>

#include "base/crypto_library.h"
#include "seal/keys/key_file.h"

package_session::~package_session() {
  OPENSSL_cleanse(&key, sizeof key);
  if (library_open)
    close_crypto_library();
}

bool open_package_session(const std::string& key_path, const std::vector<std::string>& operands,
                          package_access access, package_session* out, std::string* warning,
                          std::string* err) {
  if (!read_key_file(key_path.c_str(), &out->key, warning, err))
    return false;
  open_crypto_library();
  out->library_open = true;
  out->buffers = std::make_unique<stream_buffers>();
  std::string setup_dir = operands[0];
  std::string image = operands.size() > 1 ? operands[1] : "";
  if (access != package_access::judge &&
      !lock_package(resolve_operand(setup_dir), image.empty() ? "" : resolve_operand(image),
                    access != package_access::seal_copy, &out->locks, err)) {
    return false;
  }
  bool sealing = access == package_access::seal_copy || access == package_access::seal_in_place;
  return list_package(setup_dir, image, sealing ? listing_mode::seal : listing_mode::judge,
                      &out->listing, err);
}
