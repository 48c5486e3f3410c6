#pragma once
// The two kinds' AsyncConnection makers.

#include "pkg/client/db/async_conn.h"

namespace oskel::client::db {

std::unique_ptr<AsyncConnection> MakePgConnection(boost::asio::io_context& loop, AsyncTarget target);
std::unique_ptr<AsyncConnection> MakeMySQLConnection(boost::asio::io_context& loop, AsyncTarget target);

}  // namespace oskel::client::db
