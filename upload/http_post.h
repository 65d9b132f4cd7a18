#pragma once
// One HTTP/1.1 POST over plain TCP, in the calling thread, with bounded waits.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace plinket {

struct post_timeouts {
    std::chrono::milliseconds connect{10'000};  // the name lookup and connecting, together
    std::chrono::milliseconds idle{60'000};     // no byte sent, acknowledged or received
    std::chrono::milliseconds lookup{5'000};    // the name lookup alone (within `connect`)
    std::chrono::milliseconds stagger{250};     // before the next address is tried alongside
    // The answer's whole header, from the request's last byte acknowledged or the answer's first
    // byte, whichever came first.
    std::chrono::milliseconds answer_header{60'000};
};

// Posts `body` to http://host:port{target} with "Content-type: application/msgpack" and returns the
// status code of the final answer (interim 1xx answers are skipped, redirects are not followed, the
// answer's body is never read). Only the status line's "HTTP/1.x NNN" counts, the header's fields
// are not checked, and a line may end in LF alone. The answer is watched for while the body is
// sent: a final answer of 300 or more, or one that closes the connection, ends the sending; an
// early 2xx lets the rest of the body go out first. Throws plinket::failure naming host, port and
// reason when there is no HTTP answer at all, an unasked-for 101, or a bound passes.
unsigned post_blob(const std::string& host, unsigned short port, const std::string& target,
                   std::span<const std::byte> body, const post_timeouts& timeouts = {});

// A body given piece by piece: `size` bytes in all, and `piece(offset)` the bytes from `offset` on
// (at least one, at most the rest), valid until it is called again. Pieces are asked for in order,
// as the request goes out; what `piece` throws ends the post and comes out as it is.
struct body_pieces {
    std::uint64_t size = 0;
    std::function<std::span<const std::byte>(std::uint64_t offset)> piece;
};

// The same, with the body from `source`, called once the connection stands and only then: a run
// whose server can't be reached never reads its body, and a connection never waits for the whole
// body to be read before the request starts.
using body_source = std::function<body_pieces()>;
unsigned post_blob(const std::string& host, unsigned short port, const std::string& target, const body_source& source,
                   const post_timeouts& timeouts = {});

}  // namespace plinket
