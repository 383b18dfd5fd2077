# The trust anchor of device certificates (ORVANTA_ISSUER_KEY, x then y) and
# the private key with which the simulated keys' certificates are signed.
#
# Left empty, a simulation issuer key pair is made once per build tree with
# the openssl command and kept there: it never enters the source tree. A
# build for real keys passes the maker's public key; the simulated keys can
# then only be served with a matching private key (ORVANTA_SIM_ISSUER_PEM).
set(ORVANTA_ISSUER_KEY "" CACHE STRING
    "Issuer P-256 public key of device certificates, 128 hexadecimal digits (x then y); empty: a simulation key made in the build tree")
set(ORVANTA_SIM_ISSUER_PEM "" CACHE FILEPATH
    "Private issuer key (PEM) with which orvanta-sim signs device certificates; empty: the simulation key of the build tree")

set(_orvanta_issuer_dir ${CMAKE_BINARY_DIR}/sim-issuer)
set(_orvanta_issuer_pem ${_orvanta_issuer_dir}/issuer-key.pem)

# Reads the 64-byte public half (x then y) of a P-256 private key file.
function(_orvanta_issuer_public pem out)
  execute_process(
    COMMAND ${ORVANTA_OPENSSL_EXECUTABLE} pkey -in ${pem} -pubout -outform DER -out ${_orvanta_issuer_dir}/issuer-pub.der
    RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot read the issuer key ${pem}: ${_err}")
  endif()
  file(READ ${_orvanta_issuer_dir}/issuer-pub.der _der HEX)
  string(LENGTH "${_der}" _len)
  # A P-256 SubjectPublicKeyInfo is 91 bytes and ends in 04 | x | y.
  if(NOT _len EQUAL 182)
    message(FATAL_ERROR "${pem} is not a P-256 key")
  endif()
  string(SUBSTRING "${_der}" 52 2 _format)
  if(NOT _format STREQUAL "04")
    message(FATAL_ERROR "${pem} is not a P-256 key")
  endif()
  string(SUBSTRING "${_der}" 54 128 _xy)
  string(TOUPPER "${_xy}" _xy)
  set(${out} ${_xy} PARENT_SCOPE)
endfunction()

find_program(ORVANTA_OPENSSL_EXECUTABLE openssl)
if(NOT ORVANTA_OPENSSL_EXECUTABLE)
  message(FATAL_ERROR "the openssl command is needed to make the simulation issuer key")
endif()

if(NOT ORVANTA_SIM_ISSUER_PEM STREQUAL "")
  set(_orvanta_issuer_pem ${ORVANTA_SIM_ISSUER_PEM})
elseif(NOT EXISTS ${_orvanta_issuer_pem})
  # A directory only the owner can enter, so the key is never readable by
  # others, not even for a moment; written under another name and renamed so
  # that an interrupted configure leaves no half-written key behind.
  file(MAKE_DIRECTORY ${_orvanta_issuer_dir})
  file(CHMOD ${_orvanta_issuer_dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  execute_process(
    COMMAND ${ORVANTA_OPENSSL_EXECUTABLE} genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256
            -out ${_orvanta_issuer_pem}.tmp
    RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot make the simulation issuer key: ${_err}")
  endif()
  file(CHMOD ${_orvanta_issuer_pem}.tmp FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  file(RENAME ${_orvanta_issuer_pem}.tmp ${_orvanta_issuer_pem})
  message(STATUS "Made the simulation issuer key ${_orvanta_issuer_pem}")
endif()
file(MAKE_DIRECTORY ${_orvanta_issuer_dir})
_orvanta_issuer_public(${_orvanta_issuer_pem} _orvanta_sim_issuer_public)

if(ORVANTA_ISSUER_KEY STREQUAL "")
  # Not written back to the cache: an empty cache entry keeps meaning "the
  # simulation key of this build tree".
  set(ORVANTA_ISSUER_KEY ${_orvanta_sim_issuer_public})
else()
  orvanta_check_hex(ORVANTA_ISSUER_KEY 128)
  string(TOUPPER "${ORVANTA_ISSUER_KEY}" _given)
  if(NOT _given STREQUAL _orvanta_sim_issuer_public)
    message(WARNING "ORVANTA_ISSUER_KEY is not the public half of ${_orvanta_issuer_pem}: "
                    "the certificates of simulated keys will not verify")
  endif()
endif()
set(ORVANTA_SIM_ISSUER_PEM ${_orvanta_issuer_pem})
