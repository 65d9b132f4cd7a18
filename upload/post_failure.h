#pragma once
// The one shape of every upload failure, "cannot post to host:port: reason" (a GET's: "cannot get
// the server's copy from host:port: reason"), and the texts its reasons are made of.
#include <boost/system/error_code.hpp>

#include <string>

#include "common/duration_text.h"  // duration_text, which the messages use

namespace plinket {

// "cannot post to host:port: reason", the host bracketed when it is an IPv6 address.
std::string post_failure_text(const std::string& host, unsigned short port, const std::string& reason);
// A failure told as a POST's, told as a GET's: "cannot get the server's copy from host:port: reason".
std::string as_get_failure(const std::string& post_text);
[[noreturn]] void post_failed(const std::string& host, unsigned short port, const std::string& reason);

// The reason text for a socket error.
std::string reason_of(const boost::system::error_code& ec);

}  // namespace plinket
