#pragma once
// plinket's one POST: a connection for one request, in the calling thread, with bounded waits.
#include <cstddef>
#include <span>
#include <string>

#include "upload/http_connection.h"

namespace plinket {

// Posts `body` to http://host:port{target} as http_connection::post does and returns the status
// code of the final answer; the answer's body is never read. Throws plinket::failure naming host,
// port and reason when there is no HTTP answer at all, an unasked-for 101, or a bound passes.
unsigned post_blob(const std::string& host, unsigned short port, const std::string& target,
                   std::span<const std::byte> body, const post_timeouts& timeouts = {});

// The same, with the body from `source` (opened once connected); what the source or a piece
// throws comes out as it is.
unsigned post_blob(const std::string& host, unsigned short port, const std::string& target, const body_source& source,
                   const post_timeouts& timeouts = {});

}  // namespace plinket
