// The fields of a manifest's lines, each read the one way the format allows: numbers, hex,
// escaped names, package names, labels, yes and no, entry kinds and lists of attributes. The
// parser reads its lines with them. Device code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "manifest/manifest_format.h"

bool starts_with(const char* text, const char* prefix);
// A decimal number in its one written form: digits only, no sign, no leading zero.
bool parse_number(const char* text, uint64_t largest, uint64_t* out);
bool is_lower_hex(const char* text, size_t digits);
// Lower-case hex of at least one byte, decoded over itself (each byte lands before its digits).
bool decode_hex_in_place(char* text, size_t* length);
// sha256sum's escapes, "\\" and "\n", undone in place; false on any other.
bool unescape_in_place(char* name, bool* escaped);
// "setup", "setup/<path>" without empty, "." or ".." parts, or "flash.bin".
bool is_package_name(const char* name);
// A compatible string or a release: 1 to 64 label characters.
bool is_label(const char* text);
bool parse_yes_no(const char* text, bool* out);
// Splits off the next blank-separated field of `*rest`; null when there is none.
char* next_field(char** rest);
// NAMEHEX=VALUEHEX,... with names strictly ascending; checked only, decoded when compared.
bool is_xattr_list(const char* text);
// The kind an entry line's word names.
bool kind_from_word(const char* word, manifest_kind* out);
