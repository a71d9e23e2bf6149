// Names as fw-unseal's messages show them. A package chooses its own names, and a newline or
// an escape sequence in one must neither forge nor hide a line of the log.
#pragma once

#include <stddef.h>

#include "manifest/entry_rule.h"

// Every byte may take four characters ("\033"); a longer name ends in "...".
inline constexpr size_t shown_name_bytes = 4 * (tree_path_bytes + 256) + 4;

// `name` itself when it holds no control byte, else its escaped form: "\\" for a backslash,
// "\t", "\n", "\r", and three octal digits for any other byte below 0x20 or 0x7f. An escaped
// form lives in one of two static buffers, so one message can show two names; it is valid
// until the second call after this one.
const char* show_name(const char* name);
