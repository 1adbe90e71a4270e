# The libraries Quindra builds against, for the Linux build and for the
# MinGW-w64 cross build (whose prefix scripts/setup --windows makes). Each
# layer's CMakeLists.txt links the targets and variables set here:
#   QUINDRA_PORTAUDIO     PortAudio (the Windows audio system; on Linux only
#                         for its own test)
#   QUINDRA_SOUND         what the sounds are played with: SDL2 and SDL2_mixer
#                         on Windows; on Linux the MP3 decoder (libmpg123),
#                         played through the sound server's connection
#   QUINDRA_QT_DESKTOP    Qt modules of the Linux desktop (D-Bus)
#   onnxruntime           imported; ORT_RUNTIME_FILE / ORT_RUNTIME_NAME is the
#                         library shipped beside the program
#   CURL::libcurl         on Linux our own build, shipped beside the program
#                         too (CURL_RUNTIME_FILE / CURL_RUNTIME_NAME)
find_package(Threads REQUIRED)
if(WIN32)
  # The Windows libraries come from the prefix built by scripts/setup --windows
  # (see cmake/mingw-w64-x86_64.cmake). No D-Bus, no keychain library (the
  # vault is Credential Manager), no OpenSSL (curl uses Schannel), no ALSA/X11.
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets)
  find_package(CURL REQUIRED CONFIG)
  find_package(SDL2 REQUIRED CONFIG)
  find_package(SDL2_mixer REQUIRED CONFIG)
  # The header-only JSON library of the build machine, offered to the cross
  # compiler through a folder of its own (not the whole of /usr/include).
  find_path(NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(NLOHMANN_ONLY "${CMAKE_BINARY_DIR}/nlohmann-include")
  file(MAKE_DIRECTORY "${NLOHMANN_ONLY}")
  file(CREATE_LINK "${NLOHMANN_INCLUDE}/nlohmann" "${NLOHMANN_ONLY}/nlohmann" SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${NLOHMANN_ONLY}")
  # The microphone: PortAudio (MME, WASAPI, WDM-KS).
  find_path(PORTAUDIO_INCLUDE portaudio.h REQUIRED)
  find_library(PORTAUDIO_LIB NAMES portaudio libportaudio.dll.a REQUIRED)
  add_library(portaudio_lib UNKNOWN IMPORTED)
  set_target_properties(portaudio_lib PROPERTIES IMPORTED_LOCATION "${PORTAUDIO_LIB}"
    INTERFACE_INCLUDE_DIRECTORIES "${PORTAUDIO_INCLUDE}")
  set(QUINDRA_PORTAUDIO portaudio_lib)
  # Only the library targets: SDL2main would take over WinMain.
  set(QUINDRA_SOUND SDL2::SDL2 SDL2_mixer::SDL2_mixer)
  set(QUINDRA_QT_DESKTOP "")
  # GNU ld links straight against the DLL; no import library is shipped.
  add_library(onnxruntime SHARED IMPORTED)
  set_target_properties(onnxruntime PROPERTIES
    IMPORTED_LOCATION "${ORT_DIR}/win-x64/onnxruntime.dll"
    IMPORTED_IMPLIB "${ORT_DIR}/win-x64/onnxruntime.dll"
    INTERFACE_INCLUDE_DIRECTORIES "${ORT_DIR}/include")
  set(ORT_RUNTIME_FILE "${ORT_DIR}/win-x64/onnxruntime.dll")
  set(ORT_RUNTIME_NAME onnxruntime.dll)
else()
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets DBus)
  find_package(Qt6Keychain REQUIRED)
  # libcurl: our own build (scripts/linux-curl, run by scripts/setup), HTTP
  # and HTTPS over the system's OpenSSL without the twenty-odd libraries the
  # system's libcurl brings along. It ships beside the program
  # (CURL_RUNTIME_FILE), found there through the $ORIGIN run path.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "QUINDRA_CACHE_DIR=${QUINDRA_DEPS_DIR}"
                          "${CMAKE_SOURCE_DIR}/scripts/linux-curl" --prefix
    OUTPUT_VARIABLE QUINDRA_CURL_DIR OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _curl_missing)
  if(_curl_missing)
    message(FATAL_ERROR "Quindra's libcurl is not built (${QUINDRA_CURL_DIR}): run scripts/setup first")
  endif()
  file(REAL_PATH "${QUINDRA_CURL_DIR}/lib/libcurl.so.4" CURL_RUNTIME_FILE)
  add_library(CURL::libcurl SHARED IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "${CURL_RUNTIME_FILE}"
    IMPORTED_SONAME "libcurl.so.4"
    INTERFACE_INCLUDE_DIRECTORIES "${QUINDRA_CURL_DIR}/include")
  set(CURL_RUNTIME_NAME libcurl.so.4)
  find_package(OpenSSL 3 REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(PkgConfig REQUIRED)
  # The microphone: the sound server's client library. PortAudio is also
  # built here, for its own test only.
  pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
  pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
  pkg_check_modules(MPG123 REQUIRED IMPORTED_TARGET libmpg123)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xi xtst xres xfixes)
  set(QUINDRA_PORTAUDIO PkgConfig::PORTAUDIO)
  set(QUINDRA_SOUND PkgConfig::MPG123)
  set(QUINDRA_QT_DESKTOP Qt6::DBus)
  add_library(onnxruntime SHARED IMPORTED)
  set_target_properties(onnxruntime PROPERTIES
    IMPORTED_LOCATION "${ORT_DIR}/lib/libonnxruntime.so.1"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${ORT_DIR}/include")
  set(ORT_RUNTIME_FILE "${ORT_DIR}/lib/libonnxruntime.so.1")
  set(ORT_RUNTIME_NAME libonnxruntime.so.1)
endif()

