// What a sealed package says about itself.
#pragma once

#include "seal/key_file.h"
#include "seal/listing.h"
#include "seal/seal_options.h"

// Its format, who sealed and signed it, its rules and every entry. With `signing_public_key`,
// whether the signature verifies (status 1 when it does not).
int inspect_package(const package_listing& listing, const key_pair& key,
                    const seal_options& options);
