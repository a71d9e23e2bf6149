// The signatures a command checked, as its JSON document lists them.
#pragma once

#include <string>
#include <vector>

#include "seal/keys/signature_list.h"

// [{"key_id": ..., "verified": true|false|null}, ...]: null for a signature by a key not
// given, and for the key of a DER alone that verified under none.
std::string signatures_json(const std::vector<signature_check>& checks);
