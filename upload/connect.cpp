/*
 * Connects a blocking caller to the first of several addresses that accepts, by running the
 * io_context until the race is decided. The addresses are reordered by family, then start_next
 * opens one socket after another: when the stagger timer fires, or at once when an attempt fails.
 * A winner, the deadline or the failure of the last pending attempt leads to drop_the_rest, which
 * cancels what is outstanding so that run() can return. The callbacks use the function's locals by
 * reference, so they must all have run before it returns.
 */
#include "upload/connect.h"

#include "upload/post_failure.h"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <functional>
#include <optional>

namespace plinket {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The preferred address first, then the families in turn (as RFC 8305 asks).
std::vector<tcp::endpoint> interleaved(const std::vector<tcp::endpoint>& addresses) {
    // Given A6, B6, C4, first is {A6, B6} and other is {C4}, so the result is A6, C4, B6. An empty
    // list never reaches front().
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

std::string reason_of(const error_code& ec) {
    if (ec == asio::error::connection_refused) return "connection refused";
    if (ec == asio::error::connection_reset) return "connection reset by the server";
    if (ec == asio::error::broken_pipe) return "the server closed the connection while the request was sent";
    return ec.message();
}

tcp::socket connect_to_any(asio::io_context& ioc, const std::string& host, unsigned short port,
                           const std::vector<tcp::endpoint>& addresses, std::chrono::steady_clock::time_point deadline,
                           std::chrono::milliseconds bound, std::chrono::milliseconds stagger) {
    const std::vector<tcp::endpoint> order = interleaved(addresses);
    std::deque<tcp::socket> attempts;  // a deque: pending operations keep referring to their socket
    std::optional<std::size_t> winner;
    bool out_of_time = false;
    std::size_t pending = 0;
    error_code last_error;
    asio::steady_timer total(ioc), next_try(ioc);

    auto drop_the_rest = [&] {
        error_code ignored;
        // An empty winner equals no index, so after a timeout or a total failure every socket is
        // closed.
        for (std::size_t i = 0; i < attempts.size(); ++i)
            if (i != winner) attempts[i].close(ignored);  // pending attempts end as aborted
        total.cancel();
        next_try.cancel();
    };
    std::function<void()> start_next = [&] {
        while (!winner && !out_of_time && attempts.size() < order.size()) {
            const std::size_t i = attempts.size();
            tcp::socket& s = attempts.emplace_back(ioc);
            error_code ec;
            s.open(order[i].protocol(), ec);
            if (ec) {  // e.g. no IPv6 on this machine: on to the next address
                last_error = ec;
                continue;
            }
            ++pending;
            s.async_connect(order[i], [&, i](error_code e) {
                --pending;
                if (winner || out_of_time || e == asio::error::operation_aborted) return;
                if (!e) {
                    winner = i;
                    return drop_the_rest();
                }
                last_error = e;
                start_next();
            });
            // A new expiry cancels the wait before it, whose handler then gets an error and starts
            // nothing.
            next_try.expires_after(stagger);
            next_try.async_wait([&](error_code e) {
                if (!e) start_next();
            });
            return;
        }
        if (!winner && pending == 0) drop_the_rest();  // every address has failed
    };

    // Armed before the first attempt: if every open fails at once, drop_the_rest must find this
    // wait to cancel, or run() would last until the deadline.
    total.expires_at(deadline);
    total.async_wait([&](error_code e) {
        if (e || winner) return;
        out_of_time = true;
        drop_the_rest();
    });
    start_next();
    // An earlier run() that ran out of work leaves the context stopped, and run() would then
    // return at once.
    ioc.restart();
    ioc.run();

    if (winner) return std::move(attempts[*winner]);
    if (out_of_time) post_failed(host, port, "no connection within " + duration_text(bound.count()));
    post_failed(host, port, reason_of(last_error));
}

}  // namespace plinket
