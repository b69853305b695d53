# Third-party packages, found once for every target. The Windows cross build
# finds static MinGW builds of them (scripts/windows-deps) through the root
# path that the toolchain file adds, and declares here what their static link
# needs, which their own package files do not say.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(yaml-cpp REQUIRED)

# Boost is used for its headers alone (Asio, Beast). The cross build has no
# package file for them: it uses Debian's headers, which serve every target.
find_package(Boost 1.81 CONFIG QUIET)
if(NOT TARGET Boost::headers)
  find_path(VDPC_BOOST_INCLUDE boost/version.hpp REQUIRED)
  add_library(Boost::headers INTERFACE IMPORTED)
  target_include_directories(Boost::headers INTERFACE ${VDPC_BOOST_INCLUDE})
endif()

if(WIN32)
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
               OpenSSL::SSL OpenSSL::Crypto ws2_32 bcrypt crypt32)
  # Asio's sockets.
  set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
endif()
