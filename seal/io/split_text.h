// A text cut at every separator, for the fields of a version note and of a pkcs11: URI.
#pragma once

#include <string>
#include <vector>

// Every part between separators, empty ones included: "a,,b" gives "a", "", "b".
inline std::vector<std::string> split_text(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}
