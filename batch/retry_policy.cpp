// Retry rules: the transient statuses, the jittered backoff, the Retry-After header's two forms.
#include "batch/retry_policy.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <string>

namespace plinket {
namespace {

constexpr std::chrono::milliseconds first_backoff{500};
constexpr std::chrono::milliseconds backoff_cap{30'000};
// The hour that retry_after_delay never goes beyond, for both forms of the header.
constexpr std::chrono::milliseconds longest_wait{3'600'000};

std::string_view trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// The three date forms HTTP allows (RFC 9110): IMF-fixdate, the obsolete RFC 850 form and asctime.
std::optional<std::chrono::system_clock::time_point> http_date(std::string_view value) {
    static constexpr std::array forms = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
    // strptime needs a NUL-terminated string, which a string_view doesn't promise.
    const std::string text(value);
    for (const char* form : forms) {
        // Zeroed anew for each form, as a form that fails midway may leave some fields set.
        tm parts{};
        const char* end = strptime(text.c_str(), form, &parts);
        // A form counts only when it uses up the whole text; anything left over sends the value on
        // to the next form.
        if (end == nullptr || *end != '\0') continue;
        // timegm takes the fields as UTC, as HTTP dates are; mktime would shift them by the local
        // time zone.
        return std::chrono::system_clock::from_time_t(timegm(&parts));
    }
    return std::nullopt;
}

}  // namespace

bool is_transient(std::optional<unsigned> status) {
    if (!status) return true;
    switch (*status) {
        case 408: case 429: case 500: case 502: case 503: case 504: return true;
        default: return false;
    }
}

std::chrono::milliseconds backoff_delay(unsigned k, std::mt19937_64& random) {
    // k = 0 is treated as the first retry, since k - 1 would wrap around. The limit of 16 keeps
    // the shift and the product in range for any k, and is far past the point where the cap takes
    // over.
    const unsigned doublings = std::min(k == 0 ? 0u : k - 1, 16u);
    // The ceiling is 500 ms for k = 1 and 4 s for k = 4; for k = 7 it would be 32 s, so the cap
    // makes it 30 s.
    const std::chrono::milliseconds ceiling = std::min<std::chrono::milliseconds>(backoff_cap, first_backoff * (1ll << doublings));
    std::uniform_int_distribution<long long> pick(0, ceiling.count());
    return std::chrono::milliseconds(pick(random));
}

std::optional<std::chrono::milliseconds> retry_after_delay(std::string_view value,
                                                           std::chrono::system_clock::time_point now) {
    value = trimmed(value);
    if (value.empty()) return std::nullopt;
    // Only digits count as seconds, so "-5" falls through to the date forms and gives nullopt.
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        unsigned long long seconds = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // Tested before multiplying, so the product can't overflow. A number too big for the type
        // leaves seconds at 0, so only ec shows it: "120" gives 120000 ms, "3601" and a string of
        // thirty nines give an hour.
        if (ec == std::errc::result_out_of_range || seconds > 3600) return longest_wait;
        return std::chrono::milliseconds(seconds * 1000);
    }
    const auto when = http_date(value);
    if (!when) return std::nullopt;
    if (*when <= now) return std::chrono::milliseconds(0);
    // The cast drops any fraction of a millisecond.
    return std::min(longest_wait, std::chrono::duration_cast<std::chrono::milliseconds>(*when - now));
}

}  // namespace plinket
