# The HTTP/2 guard's socket calls (platform/net/socket_calls.cc) rely on how
# one version of gRPC's posix transport reads, writes and closes its sockets
# (the contract at the head of that file). Another version may read through
# other calls, or close a socket while it still reads it: the build stops
# until the contract has been checked against it.
#
# As a script, for the test: cmake -DFOUND=<version> -P OskelGrpcContract.cmake
set(OSKEL_GRPC_CONTRACT_VERSION 1.51.1)

function(oskel_check_grpc_contract found)
  if(NOT found VERSION_EQUAL OSKEL_GRPC_CONTRACT_VERSION)
    message(FATAL_ERROR
      "gRPC ${found} found, but the HTTP/2 guard's socket calls were checked against gRPC "
      "${OSKEL_GRPC_CONTRACT_VERSION} only. Check the contract at the head of "
      "platform/net/socket_calls.cc against gRPC ${found}'s src/core/lib/iomgr/tcp_posix.cc "
      "(recvmsg, sendmsg and close called through the dynamic linker, one read of a socket at a "
      "time, close only once its transport is gone), then change OSKEL_GRPC_CONTRACT_VERSION in "
      "cmake/OskelGrpcContract.cmake.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  oskel_check_grpc_contract("${FOUND}")
endif()
