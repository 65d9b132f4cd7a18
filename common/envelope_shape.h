#pragma once
// The shape of a blob's envelope, which the encoder writes and plinket-show and the docserver read:
// {"parameters": [{"name": <parameter name>, "value": <subdocument>, "dataType": 12}]}.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plinket::envelope_shape {

inline constexpr std::string_view parameters_key = "parameters";  // the top map's one key: an array
inline constexpr std::string_view name_key = "name";              // each parameter is a map of three
inline constexpr std::string_view value_key = "value";
inline constexpr std::string_view data_type_key = "dataType";
inline constexpr std::size_t parameter_entries = 3;
inline constexpr std::uint64_t subdocument_data_type = 12;  // the value of "dataType"

}  // namespace plinket::envelope_shape
