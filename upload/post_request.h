#pragma once
// The request that delivers a blob: the one header every POST of plinket's carries.
#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <string>
#include <utility>

#include "common/host_text.h"

namespace plinket {

// POST `target` HTTP/1.1 with Host, "Content-type: application/msgpack" and Content-Length, in
// that order; `body` is the blob in whatever form `Body` takes it, `size` bytes long.
template <class Body>
boost::beast::http::request<Body> blob_request(const std::string& host, unsigned short port, const std::string& target,
                                               typename Body::value_type body, std::uint64_t size) {
    namespace http = boost::beast::http;
    http::request<Body> request{http::verb::post, target, 11, std::move(body)};
    request.set(http::field::host, host_for_text(host) + (port == 80 ? "" : ":" + std::to_string(port)));
    request.set("Content-type", "application/msgpack");
    request.set(http::field::content_length, std::to_string(size));
    return request;
}

}  // namespace plinket
