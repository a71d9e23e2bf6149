# The public key that a signed device build checks packages with (UNSEAL_SIGNING_PUBLIC_KEY),
# checked here and turned into a generated source of its DER bytes. A public key is no secret;
# it changes nothing in how the AES key is kept out of the binary.

find_program(UNSEAL_OPENSSL_COMMAND openssl)

# Checks `file` as an ECDSA P-256 public key in PEM; sets `out_error` to why not, else "".
function(unseal_check_signing_key variable file out_error)
  set(${out_error} "" PARENT_SCOPE)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    set(${out_error} "${variable}: '${file}' cannot be read" PARENT_SCOPE)
    return()
  endif()
  file(READ "${file}" text)
  if(text MATCHES "PRIVATE KEY")
    set(${out_error} "${variable}: '${file}' holds a private key; give the public key (NAME.pub) - the private key never goes into a device build" PARENT_SCOPE)
    return()
  endif()
  if(NOT UNSEAL_OPENSSL_COMMAND)
    set(${out_error} "${variable}: the openssl command is needed to read '${file}'" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND "${UNSEAL_OPENSSL_COMMAND}" pkey -pubin -in "${file}" -noout -text
                  RESULT_VARIABLE result OUTPUT_VARIABLE details ERROR_QUIET)
  if(NOT result EQUAL 0)
    set(${out_error} "${variable}: '${file}' is not a PEM public key" PARENT_SCOPE)
  elseif(NOT details MATCHES "(prime256v1|P-256)")
    set(${out_error} "${variable}: '${file}' is not an ECDSA key on the curve P-256 (prime256v1)" PARENT_SCOPE)
  endif()
endfunction()

# Writes the C++ source of the built-in signing key: its DER bytes, or none.
function(unseal_write_signing_key_source file output)
  set(bytes "")
  set(count 0)
  if(NOT file STREQUAL "")
    execute_process(COMMAND "${UNSEAL_OPENSSL_COMMAND}" pkey -pubin -in "${file}" -outform DER
                            -out "${output}.der" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "UNSEAL_SIGNING_PUBLIC_KEY: cannot convert '${file}'")
    endif()
    file(READ "${output}.der" hex HEX)
    string(LENGTH "${hex}" length)
    math(EXPR count "${length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  endif()
  file(WRITE "${output}.new" "// Generated at configure time. Do not edit.
#include \"decrypt/signing_key.h\"

// The DER form of the public key that packages must be signed with; none: no signing.
extern const unsigned char built_in_signing_key[] = {${bytes}0};
extern const size_t built_in_signing_key_bytes = ${count};
")
  configure_file("${output}.new" "${output}" COPYONLY)
endfunction()

# A signing key pair of the build's own, for the tests' signed fw-unseal: `dir`/signing.key
# and `dir`/signing.key.pub.
function(unseal_make_test_signing_key dir)
  if(EXISTS "${dir}/signing.key.pub")
    return()
  endif()
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${UNSEAL_OPENSSL_COMMAND}" genpkey -algorithm EC
                          -pkeyopt ec_paramgen_curve:P-256 -out "${dir}/signing.key"
                  RESULT_VARIABLE made ERROR_QUIET)
  execute_process(COMMAND "${UNSEAL_OPENSSL_COMMAND}" pkey -in "${dir}/signing.key" -pubout
                          -out "${dir}/signing.key.pub" RESULT_VARIABLE public ERROR_QUIET)
  if(NOT made EQUAL 0 OR NOT public EQUAL 0)
    message(FATAL_ERROR "cannot make the tests' signing key in ${dir} (openssl)")
  endif()
  file(CHMOD "${dir}/signing.key" PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()
