#pragma once
// Why a connect to a MySQL/MariaDB server failed, in the system's words.
// The client library names the cause by a number at the end of its message
// ("Can't connect to server on '127.0.0.1' (111)"); when it connected
// without blocking under a connect timeout, that number is the one of the
// wait (115, operation now in progress), which tells nothing of the cause.
//
//   SystemErrorReason("Can't connect to server on 'db' (111)")  // "connection refused"
//   TcpConnectFailure("db", 3306, std::chrono::seconds(2))      // "connection refused", ...

#include <chrono>
#include <string>
#include <string_view>

namespace oskel::client::db {

// The system's text, in lower case, for the error number `message` ends
// with in parentheses; empty when it ends with none, or with the wait of a
// non-blocking connect.
std::string SystemErrorReason(std::string_view message);

// Why a TCP connect to host:port fails now ("connection refused", "no route
// to host"); empty when it succeeds, cannot be tried, or has no answer
// within `bound`. Blocks for `bound` at most.
std::string TcpConnectFailure(const std::string& host, int port, std::chrono::milliseconds bound);

// The client library's error numbers of a connect that reached no server:
// 2002 (a socket, or any connect of MariaDB's library) and 2003 (a host).
constexpr bool IsMySQLConnectFailure(unsigned error) { return error == 2002 || error == 2003; }

}  // namespace oskel::client::db
