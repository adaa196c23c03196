/*
 * Looks for a suggestion in two passes over the known options: by beginning, then, if that finds
 * none, by edit distance. Either pass answers only when a single option stands out. The result
 * views the caller's option text, so it is valid only as long as that text.
 */
#include "base/option_suggestion.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

// The optimal string alignment distance: inserting, removing or changing a
// character, or swapping two side by side, each counts one.
std::size_t distance(std::string_view a, std::string_view b) {
  const std::size_t columns = b.size() + 1;
  // Cell (i, j) holds the distance between the first i characters of a and the first j of b; the
  // whole table is kept because a swap looks two rows back.
  std::vector<std::size_t> d((a.size() + 1) * columns);
  auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * columns + j]; };
  for (std::size_t i = 0; i <= a.size(); ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= b.size(); ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t changed = a[i - 1] == b[j - 1] ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + changed});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
      }
    }
  }
  return at(a.size(), b.size());
}

}  // namespace

std::string_view suggested_option(std::string_view typed, std::initializer_list<std::string_view> known) {
  // Without '=', find gives npos and substr keeps everything.
  typed = typed.substr(0, typed.find('='));
  // "--" alone, or one more character, begins too many to say.
  if (typed.size() > 3) {
    std::string_view begun;
    int beginning = 0;
    for (const std::string_view option : known) {
      if (option.starts_with(typed)) {
        begun = option;
        ++beginning;
      }
    }
    if (beginning == 1) return begun;
    if (beginning > 1) return {};
  }
  constexpr std::size_t kFarthest = 2;
  std::string_view closest;
  std::size_t best = kFarthest + 1;
  bool tied = false;
  for (const std::string_view option : known) {
    const std::size_t d = distance(typed, option);
    if (d < best) {
      best = d;
      closest = option;
      // A strictly closer option clears an earlier tie: distances 2, 2, 1 give the third.
      tied = false;
    } else if (d == best) {
      tied = true;
    }
  }
  return best <= kFarthest && !tied ? closest : std::string_view{};
}
