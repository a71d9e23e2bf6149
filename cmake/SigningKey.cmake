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

# A key's ID: the first 8 bytes, as 16 hex digits, of the SHA-256 of its DER
# SubjectPublicKeyInfo with the point uncompressed, on the named curve. A key is its point: a
# file that holds it compressed gives the same ID and the same DER, so one key cannot be
# trusted twice under two encodings.
function(unseal_signing_key_id file out_der_hex out_id)
  execute_process(COMMAND "${UNSEAL_OPENSSL_COMMAND}" ec -pubin -in "${file}" -conv_form uncompressed
                          -param_enc named_curve -pubout -outform DER -out "${file}.der.tmp"
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "UNSEAL_SIGNING_PUBLIC_KEY: cannot convert '${file}'")
  endif()
  file(READ "${file}.der.tmp" hex HEX)
  file(SHA256 "${file}.der.tmp" digest)
  file(REMOVE "${file}.der.tmp")
  string(SUBSTRING "${digest}" 0 16 id)
  set(${out_der_hex} "${hex}" PARENT_SCOPE)
  set(${out_id} "${id}" PARENT_SCOPE)
endfunction()

# Writes the C++ source of the trusted signing keys (a list, none for an unsigned build) and
# the package rules they enforce: the security-version floor, the compatible string and how many
# signatures by distinct trusted keys a package needs; and
# `note_output`, the binary's version note, which says all of that and the AES key's
# fingerprint (never the key); and, given as a seventh argument (yes or no), whether the camera
# the build is for has the package verifier, which tells fw-seal which image the device expects.
function(unseal_write_signing_key_source files security_version compatible required output
         note_output)
  set(camera_has_verifier "${ARGV6}")
  set(arrays "")
  set(entries "")
  set(ids "")
  set(ders "")
  set(index 0)
  foreach(file IN LISTS files)
    # The DER goes through the build tree: the key file may lie where the build cannot write.
    configure_file("${file}" "${output}.key${index}.pem" COPYONLY)
    unseal_signing_key_id("${output}.key${index}.pem" hex id)
    file(REMOVE "${output}.key${index}.pem")
    list(FIND ids "${id}" earlier)
    if(NOT earlier EQUAL -1)
      list(GET files ${earlier} first)
      message(FATAL_ERROR "UNSEAL_SIGNING_PUBLIC_KEY: '${file}' is the key of '${first}' again (key ID ${id}): list each key once")
    endif()
    string(LENGTH "${hex}" length)
    math(EXPR count "${length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND arrays "const unsigned char key_${index}[] = {${bytes}};\n")
    string(APPEND entries "    {\"${id}\", key_${index}, ${count}},\n")
    list(APPEND ids "${id}")
    list(APPEND ders "${hex}")
    math(EXPR index "${index} + 1")
  endforeach()
  if(index EQUAL 0)
    set(entries "    {\"\", nullptr, 0},\n")
  endif()
  if(index GREATER 0 AND required GREATER index)
    message(FATAL_ERROR "UNSEAL_SIGNATURES_REQUIRED: '${required}' is more than the ${index} distinct trusted keys of UNSEAL_SIGNING_PUBLIC_KEY")
  endif()
  list(JOIN ids "," joined_ids)
  list(JOIN ders "," joined_ders)
  file(WRITE "${output}.new" "// Generated at configure time. Do not edit.
#include \"decrypt/signing_key.h\"

namespace {
${arrays}}  // namespace

// The DER form of the public keys that packages may be signed with; none: no signing.
extern const trusted_signing_key trusted_signing_keys[] = {
${entries}};
extern const size_t trusted_signing_key_count = ${index};
extern const char trusted_signing_key_ids[] = \"${joined_ids}\";
// The oldest package this device takes, and the model it is.
extern const uint32_t device_security_version = ${security_version}u;
extern const char device_compatible[] = \"${compatible}\";
extern const size_t device_signatures_required = ${required};
")
  configure_file("${output}.new" "${output}" COPYONLY)

  set(version "fw-unseal ${PROJECT_VERSION} aes-key ${UNSEAL_KEY_FINGERPRINT}")
  if(index EQUAL 0)
    string(APPEND version " unsigned")
  else()
    if(compatible STREQUAL "")
      set(compatible "-")
    endif()
    # The public keys themselves too, so fw-seal verify --device judges as this binary does.
    string(APPEND version " signing-keys ${joined_ids} security-version ${security_version}"
                          " compatible ${compatible} public-keys ${joined_ders}")
    if(required GREATER 1)
      string(APPEND version " signatures-required ${required}")
    endif()
  endif()
  if(NOT camera_has_verifier STREQUAL "")
    string(APPEND version " verifier ${camera_has_verifier}")
  endif()
  string(LENGTH "${version}" length)
  math(EXPR size "${length} + 1")
  math(EXPR padded "(${size} + 3) / 4 * 4")
  file(WRITE "${note_output}.new" "// Generated at configure time. Do not edit.
// The version note: `strings` finds the text, `readelf -n` the note.
#include <stdint.h>

namespace {
struct version_note {
  uint32_t name_size;
  uint32_t description_size;
  uint32_t type;
  char name[12];
  char description[${padded}];
};
}  // namespace

__attribute__((section(\".note.fw-unseal\"), used, aligned(4)))
extern const version_note fw_unseal_version_note = {10, ${size}, 1, \"fw-unseal\", \"${version}\"};
")
  configure_file("${note_output}.new" "${note_output}" COPYONLY)
endfunction()

# A signing key pair of the build's own, for the tests' signed fw-unseal: `dir`/`name` and
# `dir`/`name`.pub.
function(unseal_make_test_signing_key dir name)
  if(EXISTS "${dir}/${name}.pub")
    return()
  endif()
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${UNSEAL_OPENSSL_COMMAND}" genpkey -algorithm EC
                          -pkeyopt ec_paramgen_curve:P-256 -out "${dir}/${name}"
                  RESULT_VARIABLE made ERROR_QUIET)
  execute_process(COMMAND "${UNSEAL_OPENSSL_COMMAND}" pkey -in "${dir}/${name}" -pubout
                          -out "${dir}/${name}.pub" RESULT_VARIABLE public ERROR_QUIET)
  if(NOT made EQUAL 0 OR NOT public EQUAL 0)
    message(FATAL_ERROR "cannot make the tests' signing key in ${dir} (openssl)")
  endif()
  file(CHMOD "${dir}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

# The public key `public_key` with its point compressed, into `output`: the same key in another
# encoding, for the tests' device that is given one that way.
function(unseal_write_compressed_public_key public_key output)
  if(EXISTS "${output}")
    return()
  endif()
  execute_process(COMMAND "${UNSEAL_OPENSSL_COMMAND}" ec -pubin -in "${public_key}"
                          -conv_form compressed -pubout -out "${output}"
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot write the compressed form of ${public_key} (openssl)")
  endif()
endfunction()
