#pragma once
// One client connection: requests are read and answered in turn until either side closes.
#include "options.h"

#include <boost/asio/ip/tcp.hpp>

namespace docserver {

// Runs in its own thread; never throws.
void serve_connection(boost::asio::ip::tcp::socket socket, const options& opts);

// Writes one line (and an optional second one) to standard output, whole and flushed.
void log_line(const std::string& line, const std::string& extra = {});

}  // namespace docserver
