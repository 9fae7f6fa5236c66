# Checks of the package keys that CMake makes before a key is built into a program. Usable in a
# project and in script mode (cmake -P), so tests run exactly what the configuration runs.
#
# ht_key_checker(<out var> <folder>) builds tools/check_package_key.c with the build machine's C
# compiler and libcrypto into <folder> (again only when the source is newer) and gives its path.
# The checker runs on the build machine for the Windows build too: Wine's CNG takes a point off
# the curve as a key, so only libcrypto can judge the key for both builds.
#
# ht_check_package_key(<file> <checker>) stops with FATAL_ERROR "package key <file>: <why>" unless
# the file holds exactly one ECDSA P-256 public key as `openssl ec -pubout` writes it whose point
# is on the curve, and gives the key's base64 body (one line) in HT_PACKAGE_KEY_BODY.
set(HT_KEY_CHECK_SOURCE "${CMAKE_CURRENT_LIST_DIR}/../tools/check_package_key.c")

function(ht_key_checker out folder)
  set(checker "${folder}/check_package_key")
  if(NOT EXISTS "${checker}" OR "${HT_KEY_CHECK_SOURCE}" IS_NEWER_THAN "${checker}")
    # The host's compiler, also in a cross build (its toolchain leaves programs to the host).
    find_program(HT_HOST_CC NAMES cc gcc clang)
    if(NOT HT_HOST_CC)
      message(FATAL_ERROR "package keys: no C compiler for the build machine (cc) to build the key check")
    endif()
    file(MAKE_DIRECTORY "${folder}")
    execute_process(COMMAND "${HT_HOST_CC}" -O2 -o "${checker}" "${HT_KEY_CHECK_SOURCE}" -lcrypto
      RESULT_VARIABLE built OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT built EQUAL 0)
      message(FATAL_ERROR "package keys: can't build the key check with ${HT_HOST_CC} and libcrypto "
        "(libssl-dev; scripts/setup.sh installs it):\n${output}")
    endif()
  endif()
  set(${out} "${checker}" PARENT_SCOPE)
endfunction()

function(ht_check_package_key file checker)
  file(READ "${file}" pem)
  set(shape "not an ECDSA P-256 public key as `openssl ec -pubout` writes it")
  # The base64 of a P-256 SubjectPublicKeyInfo with an uncompressed point: 91 bytes, the first
  # 27 fixed (algorithm id-ecPublicKey, curve prime256v1, point tag 04).
  string(REGEX REPLACE "[\r\n\t ]" "" flat "${pem}")
  if(NOT flat MATCHES "^-----BEGINPUBLICKEY-----(MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE[A-Za-z0-9+/]+==)-----ENDPUBLICKEY-----$")
    message(FATAL_ERROR "package key ${file}: ${shape}")
  endif()
  set(body "${CMAKE_MATCH_1}")
  string(LENGTH "${body}" length)
  if(NOT length EQUAL 124)
    message(FATAL_ERROR "package key ${file}: ${shape}")
  endif()
  # The shape says nothing of the point: x and y must solve the curve's equation.
  execute_process(COMMAND "${checker}" "${file}" RESULT_VARIABLE valid OUTPUT_VARIABLE why ERROR_VARIABLE why)
  if(NOT valid EQUAL 0)
    string(STRIP "${why}" why)
    message(FATAL_ERROR "package key ${file}: not a valid ECDSA P-256 public key: ${why}")
  endif()
  set(HT_PACKAGE_KEY_BODY "${body}" PARENT_SCOPE)
endfunction()
