// JSON text for fw-seal's machine-readable output: one document per command.
#pragma once

#include <string>

inline constexpr int json_schema = 1;

// `text` as a JSON string, quotes included. Bytes that are not valid UTF-8 come out as U+FFFD;
// `valid` says whether there were none.
std::string json_string(const std::string& text, bool* valid = nullptr);

// A name's members: "name", and "name_hex" as well when the name is not valid UTF-8, so every
// name can be recovered.
std::string json_name_members(const std::string& name);
