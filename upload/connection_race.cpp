// The connection race: staggered attempts on every address, each with the one deadline.
#include "upload/connection_race.h"

#include "upload/post_failure.h"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <deque>
#include <functional>
#include <optional>

namespace plinket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The preferred address first, then the families in turn.
std::vector<tcp::endpoint> interleaved(const std::vector<tcp::endpoint>& addresses) {
    std::vector<tcp::endpoint> first, other;
    for (const auto& a : addresses) (a.protocol() == addresses.front().protocol() ? first : other).push_back(a);
    std::vector<tcp::endpoint> out;
    for (std::size_t i = 0; i < first.size() || i < other.size(); ++i) {
        if (i < first.size()) out.push_back(first[i]);
        if (i < other.size()) out.push_back(other[i]);
    }
    return out;
}

}  // namespace

post_stream connect_to_any(asio::io_context& ioc, const std::string& host, unsigned short port,
                           const std::vector<tcp::endpoint>& addresses, std::chrono::steady_clock::time_point deadline,
                           std::chrono::milliseconds bound, std::chrono::milliseconds stagger) {
    const std::vector<tcp::endpoint> order = interleaved(addresses);
    std::deque<post_stream> attempts;  // a deque: pending operations keep referring to their stream
    std::optional<std::size_t> winner;
    bool out_of_time = false;
    std::size_t pending = 0;
    error_code last_error;
    asio::steady_timer next_try(ioc);

    auto drop_the_rest = [&] {
        for (std::size_t i = 0; i < attempts.size(); ++i)
            if (i != winner) attempts[i].close();  // pending attempts end as aborted
        next_try.cancel();
    };
    std::function<void()> start_next = [&] {
        if (winner || out_of_time) return;
        if (attempts.size() == order.size()) {
            if (pending == 0) drop_the_rest();  // every address has failed
            return;
        }
        const std::size_t i = attempts.size();
        post_stream& attempt = attempts.emplace_back(ioc);
        attempt.expires_at(deadline);
        ++pending;
        attempt.async_connect(order[i], [&, i](error_code e) {
            --pending;
            if (winner || out_of_time || e == asio::error::operation_aborted) return;
            if (e == beast::error::timeout) {
                out_of_time = true;
                return drop_the_rest();
            }
            if (!e) {
                winner = i;
                return drop_the_rest();
            }
            last_error = e;  // e.g. refused, or no IPv6 on this machine: on to the next address at once
            start_next();
        });
        next_try.expires_after(stagger);
        next_try.async_wait([&](error_code e) {
            if (!e) start_next();
        });
    };

    start_next();
    ioc.restart();
    ioc.run();

    if (winner) {
        attempts[*winner].expires_never();  // the deadline was the connection's; the exchange sets its own
        return std::move(attempts[*winner]);
    }
    if (out_of_time) post_failed(host, port, "no connection within " + duration_text(bound.count()));
    post_failed(host, port, reason_of(last_error));
}

}  // namespace plinket
