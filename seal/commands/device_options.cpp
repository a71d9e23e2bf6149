#include "seal/commands/device_options.h"

#include <algorithm>

#include "seal/io/file_io.h"

bool check_device_options(const judged_device& device, std::string* err) {
  if (!device.binary.empty()) {
    if (device.signatures_required_given) {
      return failed(err,
                    "--device takes the number of signatures it requires from the device binary; "
                    "give it without --signatures-required");
    }
    return (device.signing_public_keys.empty() && device.security_floor == 0 &&
            device.compatible.empty()) ||
           failed(err,
                  "--device takes the signing keys, the floor and the model from the device "
                  "binary; give it without --signing-key, --security-floor and "
                  "--expect-compatible");
  }
  return device.signatures_required <= std::max<size_t>(1, device.signing_public_keys.size()) ||
         failed(err,
                "--signatures-required asks for more signatures than the --signing-key keys "
                "given");
}
