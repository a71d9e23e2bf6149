// JSON text for fw-seal's machine-readable output: one document per command.
#pragma once

#include <string>
#include <vector>

inline constexpr int json_schema = 2;

// `text` as a JSON string, quotes included. Bytes that are not valid UTF-8 come out as U+FFFD;
// `valid` says whether there were none.
std::string json_string(const std::string& text, bool* valid = nullptr);

// The members of a text that may not be UTF-8 (a name, a path, a link's target): "KEY", and
// "KEY_hex" as well when it is not valid UTF-8, so every byte can be recovered.
std::string json_text_members(const std::string& key, const std::string& text);
// A list of strings.
std::string json_strings(const std::vector<std::string>& texts);

// The one document of a command that failed before it could judge anything: a command that
// speaks JSON gives one on every path, its failure too. It holds the error's first line.
void print_json_error(const char* command, const std::string& error);
