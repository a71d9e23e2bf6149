#include "seal/commands/device_options.h"

#include <algorithm>

#include "base/decimal.h"
#include "manifest/signature_file.h"
#include "seal/commands/option_values.h"
#include "seal/io/file_io.h"

bool is_device_option(const std::string& name) {
  return name == "signing-key" || name == "signatures-required" || name == "owner" ||
         name == "security-floor" || name == "expect-compatible" || name == "verifier" ||
         name == "device";
}

bool read_device_option(const std::string& name, const std::string& value, judged_device* device,
                        std::string* err) {
  if (name == "signing-key") {
    device->signing_public_keys.push_back(value);
  } else if (name == "signatures-required") {
    uint64_t count = 0;
    if (!parse_decimal(value.data(), value.size(), most_signatures, false, &count) || count == 0)
      return failed(err, bad_signatures_required);
    device->signatures_required = static_cast<size_t>(count);
    device->signatures_required_given = true;
  } else if (name == "owner") {
    return read_owner(value, &device->owner) || failed(err, bad_owner);
  } else if (name == "security-floor") {
    return read_security_version(value, &device->security_floor) ||
           failed(err, bad_security_version);
  } else if (name == "expect-compatible") {
    if (!is_label(value))
      return failed(err, bad_compatible);
    if (!device->compatible.empty())
      return failed(err, one_model);
    device->compatible = value;
  } else if (name == "verifier") {
    return read_yes_no(value, &device->verifier) || failed(err, bad_verifier);
  } else if (name == "device") {
    device->binary = value;
  }
  return true;
}

bool check_device_options(const judged_device& device, std::string* err) {
  if (!device.binary.empty()) {
    if (device.signatures_required_given)
      return failed(err, device_and_count);
    return (device.signing_public_keys.empty() && device.security_floor == 0 &&
            device.compatible.empty()) ||
           failed(err, device_and_rules);
  }
  return device.signatures_required <= std::max<size_t>(1, device.signing_public_keys.size()) ||
         failed(err, more_signatures_than_keys);
}
