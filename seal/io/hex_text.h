// Lower-case hex of bytes: digests, link targets, attributes, fingerprints and key IDs.
#pragma once

#include <stddef.h>

#include <string>

std::string hex_text(const unsigned char* bytes, size_t count);
std::string hex_text(const std::string& bytes);
