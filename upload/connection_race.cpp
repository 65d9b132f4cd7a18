// The connection race: staggered attempts on every address, each with the one deadline.
#include "upload/connection_race.h"

#include "upload/post_failure.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <deque>

namespace plinket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The preferred address first, then the families in turn.
std::vector<tcp::endpoint> interleaved(const std::vector<tcp::endpoint>& addresses) {
    // A family that runs out just drops from the turns: one IPv6 address followed by three IPv4
    // ones gives 6, 4, 4, 4.
    std::vector<tcp::endpoint> first, other;
    for (const auto& a : addresses) (a.protocol() == addresses.front().protocol() ? first : other).push_back(a);
    std::vector<tcp::endpoint> out;
    for (std::size_t i = 0; i < first.size() || i < other.size(); ++i) {
        if (i < first.size()) out.push_back(first[i]);
        if (i < other.size()) out.push_back(other[i]);
    }
    return out;
}

// The state of one race, owned through the handle the caller holds. Handlers keep only a weak_ptr,
// so dropping the handle destroys the race even with operations pending, and their late
// completions find nothing to act on. The io_context must outlive it.
class race : public std::enable_shared_from_this<race> {
public:
    race(asio::io_context& ioc, std::string host, unsigned short port, const std::vector<tcp::endpoint>& addresses,
         std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds bound,
         std::chrono::milliseconds stagger, std::function<void(race_result)> done)
        : ioc_(ioc), host_(std::move(host)), port_(port), order_(interleaved(addresses)), deadline_(deadline),
          bound_(bound), stagger_(stagger), next_try_(ioc), done_(std::move(done)) {}

    // Abandoned: the attempts still pending end as aborted.
    ~race() {
        for (auto& a : attempts_) a.close();
    }

    // Starts at most one attempt per call. With a stagger of 250 ms, attempts start at 0, 250 and
    // 500 ms; if the first fails at 100 ms, the second starts then and the third at 350, because
    // expires_after cancels the earlier wait.
    void start_next() {
        if (ended_) return;
        if (attempts_.size() == order_.size()) {
            if (pending_ == 0) end({}, post_failure_text(host_, port_, reason_of(last_error_)));  // every address failed
            return;
        }
        const std::size_t i = attempts_.size();
        post_stream& attempt = attempts_.emplace_back(ioc_);  // a deque: pending operations keep referring to it
        // Set before async_connect, as Beast applies an expiry to the operations started after it.
        attempt.expires_at(deadline_);
        ++pending_;
        const std::weak_ptr<race> weak = weak_from_this();
        attempt.async_connect(order_[i], [weak, i](error_code e) {
            if (const auto self = weak.lock()) self->attempt_ended(i, e);
        });
        next_try_.expires_after(stagger_);
        next_try_.async_wait([weak](error_code e) {
            if (const auto self = weak.lock(); self && !e) self->start_next();
        });
    }

private:
    void attempt_ended(std::size_t i, error_code e) {
        --pending_;
        // The closes in end bring pending handlers back here, where they must not produce a second
        // result.
        if (ended_ || e == asio::error::operation_aborted) return;
        // The attempts share one deadline, so the first timeout settles the race for all of them.
        if (e == beast::error::timeout)
            return end({}, post_failure_text(host_, port_, "no connection within " + duration_text(bound_.count())));
        if (!e) {
            attempts_[i].expires_never();  // the deadline was the connection's; the exchange sets its own
            return end(std::move(attempts_[i]), {});
        }
        last_error_ = e;  // e.g. refused, or no IPv6 on this machine: on to the next address at once
        start_next();
    }

    // The result is posted, so done never runs inside start_next, which may be called before the
    // caller has its handle. The posted handler owns done, which may therefore drop the handle,
    // and the race with it, while it runs.
    void end(std::optional<post_stream> winner, std::string error) {
        ended_ = true;
        next_try_.cancel();
        for (auto& a : attempts_) a.close();  // the winner was moved out; pending attempts end as aborted
        asio::post(ioc_, [weak = weak_from_this(), done = std::move(done_),
                          result = race_result{std::move(winner), std::move(error)}]() mutable {
            if (weak.lock()) done(std::move(result));  // unless abandoned meanwhile
        });
    }

    asio::io_context& ioc_;
    std::string host_;
    unsigned short port_;
    std::vector<tcp::endpoint> order_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::milliseconds bound_, stagger_;
    // Its size is also the index of the next address to try. Entries are never removed, so the
    // index each handler captured stays right.
    std::deque<post_stream> attempts_;
    std::size_t pending_ = 0;
    error_code last_error_;
    asio::steady_timer next_try_;
    std::function<void(race_result)> done_;
    bool ended_ = false;
};

}  // namespace

std::shared_ptr<void> async_connect_to_any(asio::io_context& ioc, const std::string& host, unsigned short port,
                                           const std::vector<tcp::endpoint>& addresses,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::chrono::milliseconds bound, std::chrono::milliseconds stagger,
                                           std::function<void(race_result)> done) {
    auto running = std::make_shared<race>(ioc, host, port, addresses, deadline, bound, stagger, std::move(done));
    // Called only once make_shared has finished: inside the constructor weak_from_this would be
    // empty, and no handler could reach the race.
    running->start_next();
    // As a shared_ptr<void> it still runs ~race when the last owner lets go.
    return running;
}

}  // namespace plinket
