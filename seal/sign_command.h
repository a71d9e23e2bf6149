// A signature made outside fw-seal: by a command (an HSM, a token, a signing service) or taken
// from a file made in a signing room.
#pragma once

#include <string>

// Runs `command` through /bin/sh -c with `input` on its standard input; its standard output
// goes to `output`. Returns true when it ends with status 0, else false with `problem` set.
bool run_sign_command(const std::string& command, const std::string& input, std::string* output,
                      std::string* problem);
