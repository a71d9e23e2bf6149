// A signature made outside fw-seal: by a command (an HSM, a token, a signing service) or taken
// from a file made in a signing room.
#pragma once

#include <string>

// Runs `command` through /bin/sh -c with `input` on its standard input; its standard output,
// at most 64 KiB of it, goes to `output`. Returns true when it ends with status 0, else false
// with `err` set. SIGINT, SIGTERM and SIGHUP that reach fw-seal meanwhile (caught by
// catch_interruptions) are passed on to it; after `timeout_seconds` (0: none) it gets SIGTERM,
// and so does a command that writes more. One that has not ended a second after any of these
// is killed. The command is reaped before this returns, whatever happened.
bool run_sign_command(const std::string& command, const std::string& input, int timeout_seconds,
                      std::string* output, std::string* err);
