#include "dump/dump_list.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "base/c_locale.h"
#include "base/heap_array.h"
#include "dump/dump.h"
#include "list/list_syntax.h"
#include "record/run_records.h"
#include "sort/sort_pass.h"

namespace {

// Whether two fields hold the same bytes, compared a word at a time: the
// last word may overlap the one before.
template <std::size_t N>
bool same_bytes(const std::array<char, N>& a, const std::array<char, N>& b) {
  static_assert(N >= 4);
  using Word = std::conditional_t<N >= 8, std::uint64_t, std::uint32_t>;
  auto word_at = [](const std::array<char, N>& field, std::size_t at) {
    Word word;
    std::memcpy(&word, field.data() + at, sizeof word);
    return word;
  };
  Word differ = 0;
  for (std::size_t at = 0; at + sizeof(Word) < N; at += sizeof(Word)) differ |= word_at(a, at) ^ word_at(b, at);
  return (differ | (word_at(a, N - sizeof(Word)) ^ word_at(b, N - sizeof(Word)))) == 0;
}

// The digits of a text as "%7.2f" writes them are its hundredths, whatever
// stands between them.
std::uint64_t digits_of(const std::array<char, 10>& field, std::size_t& digits) {
  std::uint64_t cents = 0;
  for (const char c : field) {
    if (is_c_digit(c)) {
      cents = cents * 10 + static_cast<unsigned>(c - '0');
      ++digits;
    }
  }
  return cents;
}

// The hundredths of a value field that value_field_cents() has found to be
// as the conversion writes it.
std::uint32_t listed_cents(const std::array<char, 10>& field) {
  std::size_t digits = 0;
  return static_cast<std::uint32_t>(digits_of(field, digits));
}

}  // namespace

std::optional<std::uint32_t> value_field_cents(const std::array<char, 10>& field) {
  // That the field holds no other text than the one of its digits is made
  // sure of by writing that text again and comparing.
  std::size_t digits = 0;
  const std::uint64_t cents = digits_of(field, digits);
  // "999999.99", the longest, has eight.
  if (digits > 8) return std::nullopt;
  std::array<char, 10> written;
  set_value_text(written, static_cast<std::uint32_t>(cents));
  if (!same_bytes(written, field)) return std::nullopt;
  return static_cast<std::uint32_t>(cents);
}

namespace {

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6, 1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14};
constexpr int kMostFractionDigits = 14;

// A number of a value line, k / 10^digits, written with `digits` fraction
// digits.
struct Number {
  std::uint64_t k = 0;
  int digits = 0;
};

// Room for the longest token written: up to 20 digits and the point.
constexpr std::size_t kTokenRoom = 24;

// Writes the token of `number` at `out`, which has kTokenRoom characters,
// and returns its size: the digits of k with a point before the last
// `digits`, after a 0 when there are no digits before it.
std::size_t write_token(Number number, char* out) {
  char backwards[kTokenRoom];
  std::size_t count = 0;
  std::uint64_t k = number.k;
  do {
    backwards[count++] = static_cast<char>('0' + k % 10);
    k /= 10;
  } while (k != 0);
  const auto fraction = static_cast<std::size_t>(number.digits);
  if (fraction > 0) {
    while (count <= fraction) backwards[count++] = '0';
  }
  std::size_t size = 0;
  for (std::size_t i = count; i-- > 0;) {
    out[size++] = backwards[i];
    if (fraction > 0 && i == fraction) out[size++] = '.';
  }
  return size;
}

std::size_t token_size(Number number) {
  std::size_t length = 1;
  for (std::uint64_t k = number.k; k >= 10; k /= 10) ++length;
  if (number.digits == 0) return length;
  return std::max(length, static_cast<std::size_t>(number.digits) + 1) + 1;
}

// Up to this k, both k and the power of ten are exact in a double, so the
// correctly rounded quotient computed here is the double its token reads as.
constexpr std::uint64_t kExactQuotient = std::uint64_t{1} << 53;

// The hundredths the record of a number gets, or more than any field holds
// when its value does not fit; computed without its token where that reads
// as the quotient.
std::uint64_t cents_of(Number number) {
  std::optional<std::uint32_t> cents;
  if (number.k <= kExactQuotient) {
    cents = scaled_cents_of(static_cast<double>(number.k) / kPowersOfTen[number.digits]);
  } else {
    char token[kTokenRoom];
    cents = scaled_cents(std::string_view(token, write_token(number, token)));
  }
  return cents ? *cents : UINT64_MAX;
}

// The smallest and the largest whole number from x to x + 1, as std::ceil
// and std::floor give them, for an x from 0 up below 2^63.
std::uint64_t ceiling_of(double x) {
  const auto k = static_cast<std::uint64_t>(x);
  return static_cast<double>(k) < x ? k + 1 : k;
}
std::uint64_t floor_of(double x) { return static_cast<std::uint64_t>(x); }

// The number of `digits` fraction digits from `low` to `high`, nearest to
// `near`, whose record gets `cents`, if one there does. The conversion never
// gives fewer hundredths for a larger number within either range it is tried
// on, from 1000 up and below it, so those that give `cents` are found by
// halving the range.
std::optional<Number> nearest_giving(std::uint32_t cents, double low, double high, double near, int digits) {
  const double scale = kPowersOfTen[digits];
  const std::uint64_t lowest = ceiling_of(std::max(0.0, low) * scale), highest = floor_of(high * scale);
  if (lowest > highest) return std::nullopt;
  auto gives = [&](std::uint64_t k) { return cents_of({k, digits}); };
  // The first that gives `cents` or more, and the last that gives `cents` or less.
  std::uint64_t first = lowest, top = highest;
  while (first < top) {
    const std::uint64_t mid = first + (top - first) / 2;
    if (gives(mid) >= cents) {
      top = mid;
    } else {
      first = mid + 1;
    }
  }
  if (gives(first) != cents) return std::nullopt;
  std::uint64_t last = first;
  top = highest;
  while (last < top) {
    const std::uint64_t mid = top - (top - last) / 2;
    if (gives(mid) <= cents) {
      last = mid;
    } else {
      top = mid - 1;
    }
  }
  const double wanted = std::round(near * scale);
  std::uint64_t k = wanted <= static_cast<double>(first) ? first
                    : wanted >= static_cast<double>(last) ? last
                                                          : static_cast<std::uint64_t>(wanted);
  if (k != first && gives(k) != cents) k = first;
  return Number{k, digits};
}

// How far from the value text, at most, a number lies that gives it: half a
// hundredth, and half a step of single precision once or twice (below 1000
// before and after the scaling), under 0.07 in all.
constexpr double kReach = 0.1;
// The largest number tried below 1000; the next ones round to 1000 in
// single precision, which is taken as it is.
constexpr double kBelowScaling = 999.9999;
// Below this many hundredths, 131072.00, single precision steps by less than
// a hundredth from 1000 up.
constexpr std::uint32_t kFinerThanHundredths = 13107200;

// The shortest number from 1000 up that gives `cents`, if one does.
std::optional<Number> shortest_from_1000(std::uint32_t cents, double value) {
  // Where single precision is finer than a hundredth, the value text itself
  // gives its hundredths and is the shortest that does: a number with fewer
  // fraction digits lies a hundredth or more off, too far for any rounding
  // to bring it back, and the next one with as many gives the next text.
  if (cents >= 100000 && cents < kFinerThanHundredths) {
    Number number{cents, 2};
    while (number.digits > 0 && number.k % 10 == 0) {
      number.k /= 10;
      --number.digits;
    }
    return number;
  }
  std::optional<Number> best;
  if (value + kReach >= 1000.0) {
    for (int digits = 0; digits <= 6 && !best; ++digits) {
      best = nearest_giving(cents, std::max(1000.0, value - kReach), value + kReach, value, digits);
    }
  }
  return best;
}

std::optional<Number> shortest_value_number(std::uint32_t cents) {
  // A whole value from 1000 up, as most are, is a whole number, which
  // single precision holds exactly: the number itself gives it, and no
  // other as short from 1000 up lies near enough. Only a shorter number
  // below 1000 wins, with at most one fraction digit: one that scales to
  // the value itself, its thousandth, when the value ends in two zeros or
  // three ("39.2" for 39200.00, "39" for 39000.00) and where it gives the
  // value; any other lies 100 or more off once scaled.
  if (cents >= 100000 && cents % 100 == 0) {
    const std::uint32_t whole = cents / 100;
    if (whole % 100 == 0) {
      const Number thousandth = whole % 1000 == 0 ? Number{whole / 1000, 0} : Number{whole / 100, 1};
      if (cents_of(thousandth) == cents) return thousandth;
    }
    return Number{whole, 0};
  }
  const double value = static_cast<double>(cents) / 100.0;
  // A number from 1000 up gives its own value; the fewest fraction digits
  // that reach it make the shortest such number, and of those the one
  // nearest the value is taken. On a tie in length it wins over a number
  // below 1000, since it reads as the value itself.
  std::optional<Number> best = shortest_from_1000(cents, value);
  const std::size_t best_size = best ? token_size(*best) : 0;
  // A number below 1000 gives its value times 1000.
  const double low = (value - kReach) / 1000.0, high = std::min((value + kReach) / 1000.0, kBelowScaling);
  const std::size_t whole_digits = low < 10 ? 1 : low < 100 ? 2 : 3;
  for (int digits = 0; digits <= kMostFractionDigits; ++digits) {
    const std::size_t shortest_here = whole_digits + (digits > 0 ? 1 + static_cast<std::size_t>(digits) : 0);
    if (best && best_size <= shortest_here) break;
    if (const std::optional<Number> number = nearest_giving(cents, low, high, value / 1000.0, digits)) {
      if (!best || token_size(*number) < best_size) best = number;
      break;
    }
  }
  return best;
}

}  // namespace

std::optional<std::string> shortest_value_token(std::uint32_t cents) {
  const std::optional<Number> number = shortest_value_number(cents);
  if (!number) return std::nullopt;
  char token[kTokenRoom];
  return std::string(token, write_token(*number, token));
}

std::optional<std::string_view> ValueTokens::token(std::uint32_t cents) {
  if (known_.empty() || (known_.size() < most_ && met_ >= known_.size())) {
    // Twice the slots once as many values as there are slots were met: the
    // table grows with the values a file has, up to `most_` slots.
    known_.assign(known_.empty() ? std::min<std::size_t>(most_, 64) : std::min(most_, 2 * known_.size()), Known{});
    met_ = 0;
  }
  // The slot of a value, from all of its bits mixed: many values are whole,
  // so that their low bits alone would leave most slots unused.
  const std::uint32_t mixed = cents * 0x9E3779B1u;
  Known& slot = known_[static_cast<std::size_t>(std::uint64_t{mixed} * known_.size() >> 32)];
  if (!slot.met || slot.cents != cents) {
    ++met_;
    slot.met = true;
    slot.cents = cents;
    const std::optional<Number> number = shortest_value_number(cents);
    slot.size = number ? static_cast<std::uint8_t>(write_token(*number, slot.token.data())) : 0;
  }
  if (slot.size == 0) return std::nullopt;
  return std::string_view(slot.token.data(), slot.size);
}

bool ValueTokens::any(std::uint32_t cents) {
  // Every text below 131072.00 is some number's, and so is every whole
  // value, the whole number itself.
  return cents < kFinerThanHundredths || cents % 100 == 0 || token(cents).has_value();
}

namespace {

std::string quoted(std::string_view text) {
  return std::string("\"").append(text).append("\"");
}

// Whether the bytes after a field's text are all zero, as every field a list
// gives has them.
template <std::size_t N>
bool zero_after_text(const std::array<char, N>& field) {
  const std::size_t length = field_text(field).size();
  return std::all_of(field.begin() + static_cast<std::ptrdiff_t>(length), field.end(),
                     [](char c) { return c == '\0'; });
}

// Bytes that no line of a list holds: a carriage return is dropped as a list
// is read, and a Ctrl-Z ends it.
std::string lost_byte(std::string_view name, std::string_view text) {
  for (const char c : text) {
    if (c == '\r') return std::string(name) + " " + quoted(text) + " holds a carriage return, which a list drops";
    if (c == '\x1a') return std::string(name) + " " + quoted(text) + " holds a Ctrl-Z, which ends a list";
  }
  return {};
}

// What keeps a word of a header line, the key or the tag, from being `text`.
std::string word_problem(std::string_view name, std::string_view text) {
  if (std::string lost = lost_byte(name, text); !lost.empty()) return lost;
  if (std::any_of(text.begin(), text.end(), is_c_space)) {
    return std::string(name) + " " + quoted(text) + " holds white space, which ends a word";
  }
  return {};
}

std::string label_problem(std::string_view label) {
  if (std::string lost = lost_byte("label", label); !lost.empty()) return lost;
  if (is_c_space(label[0])) return "label " + quoted(label) + " starts with white space";
  if (label.find('(') != std::string_view::npos) return "label " + quoted(label) + " holds \"(\", which ends a label";
  if (label.find('\n') != std::string_view::npos) return "label " + quoted(label) + " holds a line feed";
  return {};
}

// The order in which header lines set a record's fields: the key, then the
// tag, then the label. A list starts with all three empty, and no field is
// ever emptied again, so a list reaches its records in this order.
enum Stage : std::uint8_t { kNoFields, kKeyAlone, kKeyAndTag, kAllFields, kLeftOut };

Stage stage_of(const DataRecord& record) {
  if (record.key[0] == '\0') return kNoFields;
  if (record.tag[0] == '\0') return kKeyAlone;
  if (record.label[0] == '\0') return kKeyAndTag;
  return kAllFields;
}

// Why no header line gives the fields of `record`; empty when one does.
std::string why_no_header_gives(const DataRecord& record) {
  if (const std::string missing = fields_without_zero_byte(record); !missing.empty()) {
    return "no zero byte in " + missing;
  }
  const struct {
    const char* name;
    bool zero;
  } after[] = {{"key", zero_after_text(record.key)},
               {"tag", zero_after_text(record.tag)},
               {"value", zero_after_text(record.value)},
               {"label", zero_after_text(record.label)}};
  for (const auto& field : after) {
    if (!field.zero) return std::string("bytes after the zero byte of the ") + field.name + " are not zero";
  }

  const std::string_view key = field_text(record.key), tag = field_text(record.tag),
                         label = field_text(record.label);
  if (key.empty() && !(tag.empty() && label.empty())) {
    return "a tag or label without a key, which no header line gives";
  }
  if (tag.empty() && !label.empty()) return "a label without a tag, which no header line gives";
  if (!key.empty()) {
    if (!is_c_alnum(key[0])) return "key " + quoted(key) + " does not start with a letter or digit";
    if (std::string problem = word_problem("key", key); !problem.empty()) return problem;
  }
  if (!tag.empty()) {
    if (std::string problem = word_problem("tag", tag); !problem.empty()) return problem;
    if (tag == kDropMark) return "tag 9999, which a conversion leaves out";
  }
  if (!label.empty()) {
    if (std::string problem = label_problem(label); !problem.empty()) return problem;
  }
  return {};
}

// Bytes that keep a text from being a key or tag, or a label, as
// why_no_header_gives() names them.
enum : std::uint8_t { kNotInAWord = 1, kNotInALabel = 2 };
constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (const char c : {' ', '\t', '\n', '\v', '\f', '\r', '\x1a'}) classes[static_cast<unsigned char>(c)] |= kNotInAWord;
  for (const char c : {'\r', '\x1a', '(', '\n'}) classes[static_cast<unsigned char>(c)] |= kNotInALabel;
  return classes;
}();

// The size of a field's text when the field has a zero byte and only zero
// bytes after it, N when it has not, and the classes of the text's bytes.
struct PlainText {
  std::size_t size;
  std::uint8_t classes;
};

template <std::size_t N>
PlainText plain_text(const std::array<char, N>& field) {
  std::size_t size = N;
  std::uint8_t classes = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (c == 0) {
      size = std::min(size, i);
    } else if (size != N) {
      return {N, 0};
    } else {
      classes |= kByteClasses[c];
    }
  }
  return {size, classes};
}

// Whether a header line plainly gives the fields of `record`: true only
// where why_no_header_gives() finds nothing, which it is left to tell for
// the rest (records without a key among them), so that most records are
// looked at in one pass over their bytes.
bool plainly_given(const DataRecord& record) {
  const PlainText key = plain_text(record.key), tag = plain_text(record.tag), value = plain_text(record.value),
                  label = plain_text(record.label);
  if (key.size == record.key.size() || tag.size == record.tag.size() || value.size == record.value.size() ||
      label.size == record.label.size()) {
    return false;
  }
  if (key.size == 0 || !is_c_alnum(record.key[0]) || (key.classes & kNotInAWord) != 0) return false;
  if (tag.size == 0) return label.size == 0;
  if ((tag.classes & kNotInAWord) != 0 || field_text(record.tag) == kDropMark) return false;
  return label.size == 0 || (!is_c_space(record.label[0]) && (label.classes & kNotInALabel) == 0);
}

}  // namespace

std::string why_not_in_a_list(const DataRecord& record, ValueTokens& tokens) {
  if (!plainly_given(record)) {
    if (std::string reason = why_no_header_gives(record); !reason.empty()) return reason;
  }
  const std::string_view value = field_text(record.value);
  const std::optional<std::uint32_t> cents = value_field_cents(record.value);
  if (!cents) return "value " + quoted(value) + " is not a text the conversion writes";
  if (!tokens.any(*cents)) return "no number converts to value " + quoted(value);
  return {};
}

namespace {

// The list's text, gathered and handed on in blocks.
class ListText {
 public:
  explicit ListText(const std::function<void(std::string_view)>& print) : print_(print) {}
  ~ListText() { finish(); }

  // A header line: the values before it end their line.
  void header(std::string_view line) {
    end_values();
    text_.append(line).append("\n");
    hand_on();
  }
  // A number on the current value line, or on a new one past 79 characters.
  void value(std::string_view token) {
    if (!values_.empty() && values_.size() + 1 + token.size() > kLineChars) end_values();
    values_.append(" ").append(token);
  }
  void finish() {
    end_values();
    if (!text_.empty()) print_(text_);
    text_.clear();
  }

 private:
  static constexpr std::size_t kLineChars = 79;
  static constexpr std::size_t kBlock = 1 << 16;

  void end_values() {
    if (values_.empty()) return;
    text_.append(values_).append("\n");
    values_.clear();
    hand_on();
  }
  void hand_on() {
    if (text_.size() < kBlock) return;
    print_(text_);
    text_.clear();
  }

  const std::function<void(std::string_view)>& print_;
  std::string text_, values_;
};

// Writes the records of `stage` in a run of one key, those of one tag and
// label together, with a header line wherever the fields change. The
// records a list gives have zero bytes after each field's text, so that
// their fields have equal texts exactly when they have equal bytes.
class StageWriter {
 public:
  StageWriter(std::span<const DataRecord> records, ListText& text, ValueTokens& tokens)
      : records_(records), text_(text), tokens_(tokens) {}

  void write(Stage stage, std::span<std::size_t> run) {
    order_by_tag_and_label(run);
    for (const std::size_t i : run) {
      const DataRecord& record = records_[i];
      if (stage != kNoFields && (header_of_ == nullptr || !same_bytes(record.key, header_of_->key) ||
                                 !same_tag_and_label(record, *header_of_))) {
        std::string line(field_text(record.key));
        if (stage >= kKeyAndTag) line.append(" ").append(field_text(record.tag));
        if (stage == kAllFields) line.append(" ").append(field_text(record.label));
        text_.header(line);
        header_of_ = &record;
      }
      text_.value(*tokens_.token(listed_cents(record.value)));
    }
  }

 private:
  // Past this many pairs of tag and label in a run, it is sorted instead.
  static constexpr std::size_t kFewPairs = 32;

  static bool same_tag_and_label(const DataRecord& x, const DataRecord& y) {
    return same_bytes(x.tag, y.tag) && same_bytes(x.label, y.label);
  }

  // Orders the run by tag, then label, keeping the order of those with one
  // tag and label, as a stable sort does; the few pairs a key has are
  // gathered in one pass and each record is put after those before its pair.
  void order_by_tag_and_label(std::span<std::size_t> run) {
    auto before = [&](std::size_t a, std::size_t b) {
      const DataRecord &x = records_[a], &y = records_[b];
      if (const int tag = field_text(x.tag).compare(field_text(y.tag)); tag != 0) return tag < 0;
      return field_text(x.label).compare(field_text(y.label)) < 0;
    };
    pairs_.clear();
    pair_of_.clear();
    for (const std::size_t i : run) {
      std::size_t pair = 0;
      while (pair < pairs_.size() && !same_tag_and_label(records_[pairs_[pair].first], records_[i])) ++pair;
      if (pair == pairs_.size()) {
        if (pairs_.size() == kFewPairs) {
          std::stable_sort(run.begin(), run.end(), before);
          return;
        }
        pairs_.push_back({i, 0});
      }
      ++pairs_[pair].count;
      pair_of_.push_back(static_cast<std::uint8_t>(pair));
    }
    if (pairs_.size() <= 1) return;
    std::array<std::uint8_t, kFewPairs> order;
    for (std::size_t p = 0; p < pairs_.size(); ++p) order[p] = static_cast<std::uint8_t>(p);
    std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(pairs_.size()),
              [&](std::uint8_t a, std::uint8_t b) { return before(pairs_[a].first, pairs_[b].first); });
    std::size_t start = 0;
    for (std::size_t p = 0; p < pairs_.size(); ++p) {
      Pair& pair = pairs_[order[p]];
      const std::size_t count = pair.count;
      pair.count = start;  // from here on, where its next record goes
      start += count;
    }
    ordered_.resize(run.size());
    for (std::size_t r = 0; r < run.size(); ++r) ordered_[pairs_[pair_of_[r]].count++] = run[r];
    std::copy(ordered_.begin(), ordered_.end(), run.begin());
  }

  struct Pair {
    std::size_t first;  // the first record of the run with it
    std::size_t count;
  };

  std::span<const DataRecord> records_;
  ListText& text_;
  ValueTokens& tokens_;
  const DataRecord* header_of_ = nullptr;  // the record whose fields the last header line set
  std::vector<Pair> pairs_;
  std::vector<std::uint8_t> pair_of_;  // by place in the run
  std::vector<std::size_t> ordered_;
};

// Records in chunks of about this many are looked at and written as a list
// concurrently on the helper threads.
constexpr std::size_t kChunkRecords = std::size_t{1} << 15;

std::size_t chunks_of(std::size_t records) { return (records + kChunkRecords - 1) / kChunkRecords; }

// What the records of a file in chunks show, each chunk's pairs of
// neighbours looked at concurrently: the first record that sorts before the
// one before it, 0 when none does, and the records equal to the one before.
struct Neighbours {
  std::size_t first_out_of_order = 0;
  std::vector<std::size_t> equal_to_previous;
};

Neighbours look_at_neighbours(std::span<const DataRecord> records, ParallelJobs& helpers) {
  std::vector<Neighbours> chunks(chunks_of(records.size()));
  helpers.for_each(chunks.size(), [&](std::size_t c) {
    const std::size_t end = std::min(records.size(), (c + 1) * kChunkRecords);
    // As compare_records() orders them, each number read once: the one of
    // the record before is kept while the key stays the same.
    double number_before = 0.0;
    bool number_known = false;
    for (std::size_t i = std::max<std::size_t>(1, c * kChunkRecords); i < end; ++i) {
      const DataRecord &before = records[i - 1], &record = records[i];
      const int by_key = same_bytes(before.key, record.key) ? 0 : field_text(before.key).compare(field_text(record.key));
      int order;
      if (by_key != 0) {
        order = by_key < 0 ? -1 : 1;
        number_known = false;
      } else {
        const double x = number_known ? number_before : record_number(before), y = record_number(record);
        order = (x > y) - (x < y);
        number_before = y;
        number_known = true;
      }
      if (order == 0) chunks[c].equal_to_previous.push_back(i);
      if (order > 0) {
        chunks[c].first_out_of_order = i;
        break;
      }
    }
  });
  Neighbours all;
  for (Neighbours& chunk : chunks) {
    all.equal_to_previous.insert(all.equal_to_previous.end(), chunk.equal_to_previous.begin(),
                                 chunk.equal_to_previous.end());
    if (chunk.first_out_of_order != 0) {
      all.first_out_of_order = chunk.first_out_of_order;
      break;
    }
  }
  return all;
}

// The number of the newer record that a conversion keeps instead of each
// duplicate, by record, 0 where there is none; left empty when no record
// has a duplicate. In a file in order duplicates stand together, and the
// last of each run of them is the newest; a file out of order is sorted on
// `helpers` to find them.
// REQUIRES: records.size() <= kMaxRunRecords.
void find_duplicates(std::span<const DataRecord> records, const Neighbours& neighbours, ParallelJobs& helpers,
                     HeapArray<std::uint32_t>& kept_instead) {
  auto note = [&](std::size_t older, std::size_t newer) {
    if (kept_instead.empty()) kept_instead.resize(records.size());
    kept_instead[older] = static_cast<std::uint32_t>(newer + 1);
  };
  if (neighbours.first_out_of_order == 0) {
    const std::vector<std::size_t>& equal = neighbours.equal_to_previous;
    for (std::size_t e = 0; e < equal.size();) {
      std::size_t f = e;
      while (f + 1 < equal.size() && equal[f + 1] == equal[f] + 1) ++f;
      for (std::size_t k = equal[e] - 1; k < equal[f]; ++k) note(k, equal[f]);
      e = f + 1;
    }
    return;
  }
  HeapArray<SortEntry> order;
  sort_records(RunRecords(records), helpers, order);
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::size_t last = i;
    while (!is_newest(order, last)) ++last;
    for (std::size_t k = i; k < last; ++k) note(order[k].index, order[last].index);
    i = last;
  }
}

// A chunk of records looked at or written on a helper thread, with the
// shortest numbers it has met: a few, as every helper keeps its own.
struct ListChunk {
  std::size_t begin = 0, end = 0;
  ValueTokens tokens{std::size_t{1} << 12};
  std::vector<std::string> findings;  // "record N: reason", in file order
  std::string text;                   // of the list
};

// The first record from `at` on that begins a run of one key, or the end.
std::size_t start_of_key(std::span<const DataRecord> records, std::size_t at) {
  while (at > 0 && at < records.size() && field_text(records[at].key) == field_text(records[at - 1].key)) ++at;
  return at;
}

// Writes the records of `stage` in [begin, end), whole runs of one key, to
// `text`.
void write_stage(std::span<const DataRecord> records, std::span<const Stage> stages, Stage stage,
                 std::size_t begin, std::size_t end, ListText& text, ValueTokens& tokens) {
  StageWriter writer(records, text, tokens);
  std::vector<std::size_t> run;
  for (std::size_t i = begin; i < end;) {
    // A run of records with one key, as a sorted file has them together;
    // equal bytes are the same key, whatever follows its zero byte.
    const DataRecord& first = records[i];
    std::size_t next = i + 1;
    while (next < records.size() &&
           (same_bytes(records[next].key, first.key) || field_text(records[next].key) == field_text(first.key))) {
      ++next;
    }
    run.clear();
    for (std::size_t k = i; k < next; ++k) {
      if (stages[k] == stage) run.push_back(k);
    }
    if (!run.empty()) writer.write(stage, run);
    i = next;
  }
}

}  // namespace

bool write_list(std::span<const DataRecord> records, std::size_t trailing_bytes, ParallelJobs& helpers,
                const std::function<void(std::string_view)>& print,
                const std::function<void(std::string_view)>& report, std::string* err,
                std::span<const std::uint64_t> numbers) {
  auto number = [&](std::size_t i) { return std::to_string(numbers.empty() ? i + 1 : numbers[i]); };
  if (records.size() >= UINT32_MAX) {
    *err = "too many records to write as a list";
    return false;
  }
  const Neighbours neighbours = look_at_neighbours(records, helpers);
  const std::size_t first_out_of_order = neighbours.first_out_of_order;
  HeapArray<std::uint32_t> kept_instead;
  HeapArray<Stage> stages;
  find_duplicates(records, neighbours, helpers, kept_instead);
  stages.resize(records.size());

  // Each record looked at, chunk by chunk concurrently; what is found is
  // named in file order.
  const std::size_t chunks = chunks_of(records.size());
  {
    OrderedWindow<ListChunk> window(helpers);
    std::size_t given = 0;
    for (;;) {
      for (; given < chunks && !window.full(); ++given) {
        ListChunk& chunk = window.next_slot();
        chunk.begin = given * kChunkRecords;
        chunk.end = std::min(records.size(), chunk.begin + kChunkRecords);
        window.make([&, &chunk = chunk] {
          chunk.findings.clear();
          std::string line;
          for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
            std::string reason = why_not_in_a_list(records[i], chunk.tokens);
            if (reason.empty() && !kept_instead.empty() && kept_instead[i] != 0) {
              reason = "duplicate of record " + number(kept_instead[i] - 1) + ", which a conversion keeps instead";
            }
            if (reason.empty()) {
              stages[i] = stage_of(records[i]);
            } else {
              stages[i] = kLeftOut;
              chunk.findings.push_back(line.assign("record ").append(number(i)).append(": ").append(reason));
            }
          }
        });
      }
      if (window.empty()) break;
      for (const std::string& finding : window.take().findings) report(finding);
    }
  }
  std::string line;
  if (first_out_of_order != 0) {
    report(line.assign("record ")
               .append(number(first_out_of_order))
               .append(": out of order, sorts before record ")
               .append(number(first_out_of_order - 1))
               .append("; the list gives the records back in record order"));
  }
  if (trailing_bytes > 0) {
    report(line.assign(std::to_string(trailing_bytes))
               .append(trailing_bytes == 1 ? " byte at the end fills no record; the list leaves it out"
                                           : " bytes at the end fill no record; the list leaves them out"));
  }

  // The records with no fields come first, on one value line after another
  // with no header line between, so they are written here in turn.
  // In a file in order they are among the first, those of the empty key.
  ValueTokens tokens;
  {
    const std::size_t end = first_out_of_order != 0                        ? records.size()
                            : records.empty() || records[0].key[0] != '\0' ? 0
                                                                           : start_of_key(records, 1);
    ListText text(print);
    write_stage(records, stages, kNoFields, 0, end, text, tokens);
  }
  // A file out of order may have a key's records in runs apart, under one
  // header line, so it is written in turn too.
  if (first_out_of_order != 0) {
    ListText text(print);
    for (const Stage stage : {kKeyAlone, kKeyAndTag, kAllFields}) {
      write_stage(records, stages, stage, 0, records.size(), text, tokens);
    }
    return true;
  }
  // In a file in order every key's run is a key not met before, so the
  // first of its records that a stage writes comes with a header line, which
  // ends the value line before it: the chunks of whole runs are written
  // concurrently, each on its own, and handed on in order.
  OrderedWindow<ListChunk> window(helpers);
  std::size_t given = 0;
  const std::size_t jobs = 3 * chunks;
  for (;;) {
    for (; given < jobs && !window.full(); ++given) {
      ListChunk& chunk = window.next_slot();
      const Stage stage = static_cast<Stage>(kKeyAlone + given / chunks);
      const std::size_t c = given % chunks;
      window.make([&, &chunk = chunk, stage, c] {
        chunk.text.clear();
        const std::function<void(std::string_view)> keep = [&chunk](std::string_view part) { chunk.text.append(part); };
        ListText text(keep);
        write_stage(records, stages, stage, start_of_key(records, c * kChunkRecords),
                    start_of_key(records, std::min(records.size(), (c + 1) * kChunkRecords)), text, chunk.tokens);
      });
    }
    if (window.empty()) break;
    const ListChunk& chunk = window.take();
    if (!chunk.text.empty()) print(chunk.text);
  }
  return true;
}
