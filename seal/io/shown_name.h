// Names as fw-seal prints them.
#pragma once

#include <string>

// A name as `ls -b` shows it: no byte of it can move the cursor or forge a line.
std::string shown_name(const std::string& name);
