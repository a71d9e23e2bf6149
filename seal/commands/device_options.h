// The options that say which device a command judges for (verify, sign, pack): what they say
// together.
#pragma once

#include <string>

#include "seal/package/judgment.h"

// A usage error when --device comes with what it gives itself, or more signatures are required
// than keys given.
bool check_device_options(const judged_device& device, std::string* err);
// The device that verify, sign or pack describe: the signing keys, or the device binary's note
// (which must name `key`), are read here.
bool judging_options_for(const judged_device& device, const key_pair& key, judging_options* out,
                         std::string* err);
