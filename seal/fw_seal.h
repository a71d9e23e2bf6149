// fw-seal's command line, beside its main so that a test build can start it as well.
#pragma once

// Returns the exit status: 0 success, 1 refused or failed, 2 usage error.
int fw_seal_main(int argc, char** argv);
