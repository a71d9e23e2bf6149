// The public key a signed device build checks packages with, generated at configure time.
#pragma once

#include <stddef.h>

extern const unsigned char built_in_signing_key[];
extern const size_t built_in_signing_key_bytes;  // 0: packages are not checked
