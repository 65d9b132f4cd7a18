#pragma once
// Which failed attempts are tried again, and after how long.
#include <chrono>
#include <optional>
#include <random>
#include <string_view>

namespace plinket {

// No answer at all (status empty), 408, 429, 500, 502, 503 and 504 may pass; any other status is final.
bool is_transient(std::optional<unsigned> status);

// The wait before retry `k` (1, 2, ...): full jitter, uniform in [0, min(30 s, 0.5 s * 2^(k-1))].
std::chrono::milliseconds backoff_delay(unsigned k, std::mt19937_64& random);

// A Retry-After value, delta-seconds or an HTTP-date, as the wait from `now` (0 for a date that
// has passed); nullopt when it is neither. Waits are capped at an hour: a server that names a
// later time is waited for that long at most.
std::optional<std::chrono::milliseconds> retry_after_delay(std::string_view value,
                                                           std::chrono::system_clock::time_point now);

}  // namespace plinket
