// The option a mistyped long option most likely meant, for a usage error to
// suggest, as "--apend" suggests "--append".
#pragma once

#include <initializer_list>
#include <string_view>

// The one of `known` that `typed` (an argument that starts with "--", with
// any "=VALUE" after it left out) is a beginning of, or else the one it is
// closest to, by at most two characters inserted, removed, changed or two
// side by side swapped, but never closer to another; "" when there is none.
std::string_view suggested_option(std::string_view typed, std::initializer_list<std::string_view> known);
