/*
 * Checks both ways of explaining a failed connect: fixed driver messages for the parser, and a
 * real refused connection on the loopback address. The expected numbers and texts are those of
 * Linux.
 */
#include "pkg/client/db/connect_failure.h"

#include <gtest/gtest.h>

#include "test/support/free_port.h"

namespace oskel::client::db {
namespace {

// A trailing newline must not hide the number, while words or a negative number in the parentheses
// must give an empty reason.
TEST(ConnectFailure, TheNumberAMessageEndsWithInWords) {
  struct Case {
    const char* message;
    std::string reason;
  } cases[] = {
      {"Can't connect to server on '127.0.0.1' (111)", "connection refused"},
      {"Can't connect to local server through socket '/run/x.sock' (2)\n", "no such file or directory"},
      {"Can't connect to server on 'db' (113)", "no route to host"},
      // The wait of a non-blocking connect names no cause.
      {"Can't connect to server on '127.0.0.1' (115)", ""},
      {"Access denied for user 'u'@'localhost' (using password: YES)", ""},
      {"Unknown server host 'nowhere' (-2)", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemErrorReason(c.message), c.reason) << c.message;
}

TEST(ConnectFailure, AConnectOfItsOwnSaysWhy) {
  // Holding the port throughout keeps other listeners off it.
  oskel::testing::FreePort closed;  // bound, never listening
  EXPECT_EQ(TcpConnectFailure("127.0.0.1", closed.Port(), std::chrono::seconds(2)), "connection refused");
}

}  // namespace
}  // namespace oskel::client::db
