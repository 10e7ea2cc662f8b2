# Finds the libraries Mirl builds on.
#
# whisper.cpp, llama.cpp and ggml come either from the system (a distribution
# with libwhisper-dev, libllama-dev and libggml-dev) or from the private prefix
# that scripts/setup-deps.sh fills with Debian sid's packages and sid's C/C++
# runtime. In the second case every executable is linked against the prefix's
# dynamic linker with an old-style RPATH over the runtime and library folders,
# so the process runs on sid's runtime without LD_LIBRARY_PATH (which child
# processes would inherit).

set(MIRL_DEPS_PREFIX "/opt/mirl-deps" CACHE PATH "Private prefix with sid's whisper.cpp, llama.cpp, ggml and runtime")

set(_mirl_multiarch "x86_64-linux-gnu")
if(EXISTS "${MIRL_DEPS_PREFIX}/.complete")
  set(MIRL_USING_PRIVATE_PREFIX ON)
  set(_mirl_libdir "${MIRL_DEPS_PREFIX}/usr/lib/${_mirl_multiarch}")
  list(PREPEND CMAKE_PREFIX_PATH "${MIRL_DEPS_PREFIX}/usr")
  add_link_options(
    "LINKER:--dynamic-linker=${MIRL_DEPS_PREFIX}/rt/ld-linux-x86-64.so.2"
    "LINKER:--disable-new-dtags"
    "LINKER:-rpath,${MIRL_DEPS_PREFIX}/rt:${_mirl_libdir}"
    "LINKER:--allow-shlib-undefined")
  set(_mirl_backends_default "${_mirl_libdir}/ggml/backends0")
  message(STATUS "Mirl: whisper.cpp, llama.cpp and ggml from ${MIRL_DEPS_PREFIX}")
else()
  set(MIRL_USING_PRIVATE_PREFIX OFF)
  set(_mirl_backends_default "/usr/lib/${_mirl_multiarch}/ggml/backends0")
  message(STATUS "Mirl: whisper.cpp, llama.cpp and ggml from the system")
endif()

set(MIRL_GGML_BACKEND_DIR "${_mirl_backends_default}" CACHE PATH
    "Folder from which ggml loads its CPU backends at run time")

find_package(ggml REQUIRED)
find_package(whisper REQUIRED)
find_package(llama REQUIRED)

find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
# 7.85: the HTTP client limits its protocols, redirects included, by name
# (CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR).
find_package(CURL 7.85 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Threads REQUIRED)
# libcrypto: SHA-256 for the script hashes of the pages' content-security policy.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
# libzip's CMake config is broken on Debian 12: use pkg-config.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# Decoders for the ZIP methods Debian 12's libzip cannot read itself (XZ,
# Zstandard) and zlib's CRC-32 to check them.
pkg_check_modules(ZIPCODECS REQUIRED IMPORTED_TARGET libzstd liblzma zlib)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xtst)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(NOTIFY REQUIRED IMPORTED_TARGET libnotify)
