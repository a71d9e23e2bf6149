# Test helpers shared by the subsystem folders.

# Link-time seams: every call below goes through a wrapper that a test can make fail.
# The device binary is linked without them.
set(UNSEAL_FAULT_SYMBOLS
  calloc free srandom open open64 fstat fstat64 mmap mmap64 munmap ftruncate ftruncate64
  opendir readdir readdir64 lstat lstat64 openat openat64 fstatat fstatat64 fdopendir
  fallocate fallocate64 rename unlink write fsync fsetxattr execl
  EVP_CIPHER_CTX_new EVP_CIPHER_CTX_free EVP_DecryptInit_ex EVP_DecryptUpdate EVP_DecryptFinal_ex)

function(unseal_add_fault_seams target)
  target_link_libraries(${target} PRIVATE unseal_fault_seams)
  foreach(symbol IN LISTS UNSEAL_FAULT_SYMBOLS)
    target_link_options(${target} PRIVATE "LINKER:--wrap=${symbol}")
  endforeach()
endfunction()

# Runs the tests of `target` that match `filter` inside the sandboxed device; where no sandbox
# can be made, the test is skipped and the sandbox says why.
function(unseal_add_sandboxed_test name target filter)
  add_test(NAME ${name}
           COMMAND "${UNSEAL_SANDBOX}" --settings "${CMAKE_BINARY_DIR}/sandbox.env" --
                   ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${target}> "--gtest_filter=${filter}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endfunction()

# The unit tests of one subsystem folder: `prefix`_test from the sources, linked with `library`
# and the fault seams; the tests named *Sandboxed* run inside the sandboxed device.
function(unseal_add_unit_tests prefix library)
  set(target ${prefix}_test)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE ${library} unseal_test_support GTest::gtest_main)
  unseal_add_fault_seams(${target})
  gtest_discover_tests(${target} TEST_PREFIX "${prefix}." TEST_FILTER "-*Sandboxed*"
                       DISCOVERY_TIMEOUT 60)
  unseal_add_sandboxed_test(${prefix}.sandboxed ${target} "*Sandboxed*")
endfunction()
