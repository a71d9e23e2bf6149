// The options that say which device a command judges for (verify, sign): read one way for both,
// whatever words each command's help gives them.
#pragma once

#include <string>

#include "seal/package/judgment.h"

// Whether `name` (a long option without "--") is one of them.
bool is_device_option(const std::string& name);
// Its value into `device`; a usage error in `err` when it is not one.
bool read_device_option(const std::string& name, const std::string& value, judged_device* device,
                        std::string* err);
// What they say together: a usage error when --device comes with what it gives itself.
bool check_device_options(const judged_device& device, std::string* err);
