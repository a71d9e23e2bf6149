// The names of fw-seal's own temporary files and directories. A temporary stands for one file,
// lies beside it and is named after it and after the run that made it,
// DIR/.fw-seal.TAG.NAME, so that no run can take another's temporary for its own: TAG is six
// characters drawn afresh by every run (an in-place run's record keeps its TAG, so a re-run
// knows what it left), and each one is created with O_EXCL.
#pragma once

#include <string>

#include "manifest/package_rules.h"

// Six random characters of a-z and 0-9.
std::string new_run_tag();
// Whether `tag` is one new_run_tag could give.
bool is_run_tag(const std::string& tag);
// The temporary of the run `tag` that stands for the file at `path`.
std::string temporary_path(const std::string& path, const std::string& tag);
// Whether a name (not a path) is one of fw-seal's temporaries, of any run.
bool is_temporary_name(const std::string& name);
// Whether it is a temporary of the run `tag`; "" for the legacy name.
bool is_temporary_of(const std::string& name, const std::string& tag);
// Renames the temporary over `path`; one that cannot take its place is removed, and `err` says
// `why` with the reason.
bool rename_into_place(const std::string& temporary, const std::string& path,
                       const std::string& why, std::string* err);
