#include "dump/dump_list.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/c_locale.h"
#include "base/heap_array.h"
#include "dump/dump.h"
#include "list/list_syntax.h"
#include "record/run_records.h"
#include "sort/sort_pass.h"

std::optional<std::uint32_t> value_field_cents(const std::array<char, 10>& field) {
  const std::string_view text = field_text(field);
  const std::size_t point = text.find('.');
  const std::size_t first = text.find_first_not_of(' ');
  // Up to six digits before the point and two after, as "%7.2f" writes them.
  if (point == std::string_view::npos || point + 3 != text.size() || first >= point ||
      point - first > 6) {
    return std::nullopt;
  }
  std::uint32_t cents = 0;
  for (std::size_t i = first; i < text.size(); ++i) {
    if (i == point) continue;
    if (!is_c_digit(text[i])) return std::nullopt;
    cents = cents * 10 + static_cast<std::uint32_t>(text[i] - '0');
  }
  std::array<char, 10> written;
  set_value_text(written, cents);
  if (written != field) return std::nullopt;
  return cents;
}

namespace {

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6, 1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14};
constexpr int kMostFractionDigits = 14;

// The number k / 10^digits as a token.
std::string decimal_token(std::uint64_t k, int digits) {
  std::string text = std::to_string(k);
  if (digits == 0) return text;
  const auto fraction = static_cast<std::size_t>(digits);
  if (text.size() <= fraction) text.insert(0, fraction + 1 - text.size(), '0');
  text.insert(text.size() - fraction, 1, '.');
  return text;
}

// The hundredths a token's record gets, or more than any field holds when
// its value does not fit.
std::uint64_t cents_of(const std::string& token) {
  const std::optional<std::uint32_t> cents = scaled_cents(token);
  return cents ? *cents : UINT64_MAX;
}

// The number of `digits` fraction digits from `low` to `high`, nearest to
// `near`, whose record gets `cents`, if one there does. The conversion never
// gives fewer hundredths for a larger number within either range it is tried
// on, from 1000 up and below it, so those that give `cents` are found by
// halving the range.
std::optional<std::string> nearest_giving(std::uint32_t cents, double low, double high, double near,
                                          int digits) {
  const double scale = kPowersOfTen[digits];
  const auto lowest = static_cast<std::uint64_t>(std::ceil(std::max(0.0, low) * scale));
  const auto highest = static_cast<std::uint64_t>(std::floor(high * scale));
  if (lowest > highest) return std::nullopt;
  auto gives = [&](std::uint64_t k) { return cents_of(decimal_token(k, digits)); };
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
  if (gives(k) != cents) k = first;
  return decimal_token(k, digits);
}

// How far from the value text, at most, a number lies that gives it: half a
// hundredth, and half a step of single precision once or twice (below 1000
// before and after the scaling), under 0.07 in all.
constexpr double kReach = 0.1;
// The largest number tried below 1000; the next ones round to 1000 in
// single precision, which is taken as it is.
constexpr double kBelowScaling = 999.9999;

}  // namespace

std::optional<std::string> shortest_value_token(std::uint32_t cents) {
  const double value = static_cast<double>(cents) / 100.0;
  std::optional<std::string> best;
  // A number from 1000 up gives its own value; the fewest fraction digits
  // that reach it make the shortest such number, and of those the one
  // nearest the value is taken. On a tie in length it wins over a number
  // below 1000, since it reads as the value itself.
  if (value + kReach >= 1000.0) {
    for (int digits = 0; digits <= 6 && !best; ++digits) {
      best = nearest_giving(cents, std::max(1000.0, value - kReach), value + kReach, value, digits);
    }
  }
  // A number below 1000 gives its value times 1000.
  const double low = (value - kReach) / 1000.0, high = std::min((value + kReach) / 1000.0, kBelowScaling);
  const std::size_t whole_digits = low < 10 ? 1 : low < 100 ? 2 : 3;
  for (int digits = 0; digits <= kMostFractionDigits; ++digits) {
    const std::size_t shortest_here = whole_digits + (digits > 0 ? 1 + static_cast<std::size_t>(digits) : 0);
    if (best && best->size() <= shortest_here) break;
    if (std::optional<std::string> token = nearest_giving(cents, low, high, value / 1000.0, digits)) {
      if (!best || token->size() < best->size()) best = std::move(token);
      break;
    }
  }
  return best;
}

const std::string* ValueTokens::token(std::uint32_t cents) {
  // A file of many distinct values keeps this bounded.
  if (known_.size() >= most_) known_.clear();
  auto [at, added] = known_.try_emplace(cents);
  if (added) at->second = shortest_value_token(cents);
  return at->second ? &*at->second : nullptr;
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

}  // namespace

std::string why_not_in_a_list(const DataRecord& record, ValueTokens& tokens) {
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
                         label = field_text(record.label), value = field_text(record.value);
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
  const std::optional<std::uint32_t> cents = value_field_cents(record.value);
  if (!cents) return "value " + quoted(value) + " is not a text the conversion writes";
  if (tokens.token(*cents) == nullptr) return "no number converts to value " + quoted(value);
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
// label together, with a header line wherever the fields change.
class StageWriter {
 public:
  StageWriter(std::span<const DataRecord> records, ListText& text, ValueTokens& tokens)
      : records_(records), text_(text), tokens_(tokens) {}

  void write(Stage stage, std::span<std::size_t> run) {
    std::stable_sort(run.begin(), run.end(), [&](std::size_t a, std::size_t b) {
      const DataRecord &x = records_[a], &y = records_[b];
      if (const int tag = field_text(x.tag).compare(field_text(y.tag)); tag != 0) return tag < 0;
      return field_text(x.label).compare(field_text(y.label)) < 0;
    });
    for (const std::size_t i : run) {
      const DataRecord& record = records_[i];
      const std::string_view key = field_text(record.key), tag = field_text(record.tag),
                             label = field_text(record.label);
      if (stage != kNoFields && (!header_given_ || key != key_ || tag != tag_ || label != label_)) {
        std::string line(key);
        if (stage >= kKeyAndTag) line.append(" ").append(tag);
        if (stage == kAllFields) line.append(" ").append(label);
        text_.header(line);
        header_given_ = true;
        key_.assign(key);
        tag_.assign(tag);
        label_.assign(label);
      }
      text_.value(*tokens_.token(*value_field_cents(record.value)));
    }
  }

 private:
  std::span<const DataRecord> records_;
  ListText& text_;
  ValueTokens& tokens_;
  bool header_given_ = false;
  std::string key_, tag_, label_;  // as the last header line set them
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
    for (std::size_t i = std::max<std::size_t>(1, c * kChunkRecords); i < end; ++i) {
      const int order = compare_records(records[i - 1], records[i]);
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
    // A run of records with one key, as a sorted file has them together.
    std::size_t next = i + 1;
    while (next < records.size() && field_text(records[next].key) == field_text(records[i].key)) ++next;
    run.clear();
    for (std::size_t k = i; k < next; ++k) {
      if (stages[k] == stage) run.push_back(k);
    }
    writer.write(stage, run);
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
