// Fault injection for the test build: each wrapped call can be made to fail at its n-th use.
#pragma once

enum class fault_call {
  calloc_call,
  open_call,
  fstat_call,
  mmap_call,
  munmap_call,
  ftruncate_call,
  opendir_call,
  readdir_call,
  lstat_call,
  openat_call,
  fstatat_call,
  fdopendir_call,
  fallocate_call,
  rename_call,
  unlink_call,
  write_call,
  fsync_call,
  fsetxattr_call,
  execl_call,
  cipher_context_new,
  decrypt_init,
  decrypt_update,
  decrypt_final,
  count,
};

const char* fault_call_name(fault_call call);

// Makes the `occurrence`-th call (1-based, counted from now) of `call` fail with `error_number`.
void inject_fault(fault_call call, int occurrence, int error_number);
// The same, counting only the calls on the file `name` names (its path, or the end of its
// path after a "/"): the name rename gives, the file write and fsync write to. A fixture that
// gains a file cannot move such a fault. A temporary of fw-seal's (DIR/.fw-seal.TAG.NAME)
// counts as the file it stands for, DIR/NAME.
void inject_fault_at(fault_call call, const char* name, int occurrence, int error_number);
// Clears every planned fault and every counter.
void clear_faults();
// How often `call` was made since the last clear_faults().
int fault_call_count(fault_call call);
// Cipher contexts made and not yet freed.
int live_cipher_contexts();
// What the last successful calloc returned, and what free was last given.
void* last_calloc_result();
void* last_freed_pointer();
// Makes srandom ignore its seed and use `seed` instead; 0 turns that off.
void force_random_seed(unsigned seed);

// Actions at a precise point, for races that a test cannot win by timing:
// the next openat of a directory entry called `name` first replaces that entry with a symbolic
// link to `target`, as another process could between the walk's status read and its open;
void plan_directory_swap(const char* name, const char* target);
// the `occurrence`-th call of `call` raises `signal_number` just before it is made, or just
// after;
void plan_signal(fault_call call, int occurrence, int signal_number, bool before);
// the same, counting only the calls on the file `name` names, as inject_fault_at does;
void plan_signal_at(fault_call call, const char* name, int occurrence, int signal_number,
                    bool before);
// the `occurrence`-th call of `call` on the file `name` names waits just before it is made:
// it creates GATE.reached, then waits until GATE.go exists (a minute at most);
void plan_pause_at(fault_call call, const char* name, int occurrence, const char* gate);
// the next file mapped whose name ends in `name` is cut to nothing right after it is mapped.
void plan_cut_after_mapping(const char* name);
