// Writes a synthetic list file for the benchmark, and the same records as tab-separated lines
// (key, tag, value text, label) so that GNU sort can be timed on the same ordering work.
//
// Usage: dromel_gen_list N LIST_OUT TSV_OUT [--seed S] [--shape SHAPE]
//        dromel_gen_list --remnants DAT_IN DAT_OUT
//
// SHAPE is the list's shape: ordinary (N/100 keys of 12 characters, a header line for every 16
// values or so), short-keys (the same with keys of 8 characters), one-key (every value under one
// header line), header-per-value (one header line before each value, the same each time) or
// distinct-keys (one header line before each value, each of its own key). The last three take
// their values from a wider range, so that one key's values are mostly distinct. --remnants copies a
// DROMEL.DAT with bytes other than zero after each key's zero byte, as a record image that an
// older key left its bytes in gives.
//
// The output depends only on N and the seed: the random numbers come from our own splitmix64,
// and every value text is computed here exactly as the tool computes it.

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint64_t kDefaultSeed = 0x5eed0001;
constexpr std::size_t kKeyLength = 12;
constexpr std::size_t kLabelKept = 25;
constexpr std::size_t kBufferBytes = 8u << 20;

// splitmix64: small, fast, and the same sequence on every platform and library version.
struct Random {
  std::uint64_t state;

  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  // A number in [0, n); the modulo bias is irrelevant for test data.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  bool chance(unsigned per_mille) { return below(1000) < per_mille; }
};

// An output file written through one large buffer, so that 10M records cost few system calls.
class BufferedOutput {
 public:
  BufferedOutput(const char* path) : path_(path), file_(std::fopen(path, "wb")) {
    buffer_.reserve(kBufferBytes + 4096);
  }
  bool is_open() const { return file_ != nullptr; }

  void append(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kBufferBytes) flush();
  }
  void append(char c) { buffer_.push_back(c); }

  // Writes what is left and closes the file; returns false after any write error.
  bool close() {
    flush();
    bool ok = !failed_ && std::fclose(file_.release()) == 0;
    if (!ok) std::fprintf(stderr, "dromel_gen_list: %s: %s\n", path_, std::strerror(errno));
    return ok;
  }

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  void flush() {
    if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_.get()) != buffer_.size())
      failed_ = true;
    buffer_.clear();
  }

  const char* path_;
  std::unique_ptr<std::FILE, Closer> file_;
  std::string buffer_;
  bool failed_ = false;
};

constexpr std::array<std::string_view, 12> kTags = {
    "MAIN", "AUX1", "AUX2", "DATA", "VOIC", "TEST", "BKUP", "NITE", "DAYT", "WKND", "ALT1", "ALT2",
};

constexpr std::array<std::string_view, 48> kLabelWords = {
    "North", "South", "East",    "West",    "relay",  "station", "gate",   "harbour",
    "tower", "valley", "office", "depot",   "line",   "Main",    "spare",  "backup",
    "night", "service", "bridge", "river",  "field",  "hill",    "route",  "district",
    "central", "upper", "lower",  "old",    "new",    "mill",    "yard",   "park",
    "square", "market", "road",   "link",   "unit",   "block",   "annex",  "wing",
    "hall",  "port",   "point",   "cross",  "bay",    "No.",     "2",      "14",
};

constexpr std::array<std::string_view, 12> kNotes = {
    "daily",      "weekends",  "summer only", "rev 2",     "checked",     "temporary",
    "from 0600",  "irregular", "low power",   "relocated", "see list 4",  "unconfirmed",
};

using Key = std::array<char, kKeyLength>;

std::vector<Key> make_keys(Random& rng, std::size_t count) {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<Key> keys(count);
  for (Key& key : keys) {
    // A header line must start with a letter or digit; a letter keeps the keys looking alike.
    key[0] = kLetters[rng.below(kLetters.size())];
    for (std::size_t i = 1; i < kKeyLength; ++i) key[i] = kAlnum[rng.below(kAlnum.size())];
  }
  return keys;
}

// One header line and the label the tool keeps from it.
struct Header {
  std::string line;
  std::string kept_label;
};

Header make_header(Random& rng, std::string_view key, std::string_view tag) {
  std::string label;
  std::size_t target = 4 + rng.below(35);
  while (label.size() < target) {
    if (!label.empty()) label += ' ';
    label += kLabelWords[rng.below(kLabelWords.size())];
  }
  bool has_note = !rng.chance(100);
  // The label runs up to the "(" of the note, so it keeps the space before it.
  std::string label_text = has_note ? label + ' ' : label;

  Header header;
  header.line.reserve(96);
  header.line.append(key).append(" ").append(tag).append(" ").append(label_text);
  if (has_note) header.line.append("(").append(kNotes[rng.below(kNotes.size())]).append(")");
  header.line += '\n';
  header.kept_label = label_text.substr(0, kLabelKept);
  return header;
}

// A number token as it appears on a value line, NUL-terminated for strtod.
struct Token {
  std::array<char, 16> text{};
  std::size_t size = 0;
  std::string_view view() const { return {text.data(), size}; }
};

// Appends n in decimal, left-padded with zeros to at least `digits` digits.
char* put_number(char* out, unsigned n, int digits = 1) {
  char buffer[16];
  char* end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
  for (int pad = digits - static_cast<int>(end - buffer); pad > 0; --pad) *out++ = '0';
  return std::copy(buffer, end, out);
}

Token make_token(Random& rng) {
  Token token;
  char* start = token.text.data();
  char* out = start;
  unsigned kind = static_cast<unsigned>(rng.below(1000));
  if (kind < 900) {
    // Small numbers with three decimals, which the tool scales by 1000.
    unsigned whole = static_cast<unsigned>(rng.below(1000));
    unsigned frac = static_cast<unsigned>(rng.below(1000));
    if (whole == 0 && frac == 0) frac = 1;
    out = put_number(out, whole);
    *out++ = '.';
    out = put_number(out, frac, 3);
    // Often written without trailing zeros ("7.04", "3.5"), as people type them.
    if (rng.chance(300))
      while (out[-1] == '0' && out[-2] != '.') --out;
  } else if (kind < 960) {
    out = put_number(out, 1000 + static_cast<unsigned>(rng.below(99000)));
  } else {
    out = put_number(out, 1000 + static_cast<unsigned>(rng.below(99000)));
    *out++ = '.';
    out = put_number(out, static_cast<unsigned>(rng.below(100)), 2);
  }
  *out = '\0';
  token.size = static_cast<std::size_t>(out - start);
  return token;
}

// A number from 1000.00 up to 131071.99, which the tool takes as it is and single precision
// still tells apart to the hundredth: for one key of millions of values, mostly distinct.
Token make_wide_token(Random& rng) {
  Token token;
  const auto cents = static_cast<unsigned>(100000 + rng.below(13107200 - 100000));
  char* out = put_number(token.text.data(), cents / 100);
  *out++ = '.';
  out = put_number(out, cents % 100, 2);
  *out = '\0';
  token.size = static_cast<std::size_t>(out - token.text.data());
  return token;
}

// The value text the tool stores for a token: the value computed in single precision, rounded
// to two decimals with an exact half rounded up, and right-aligned to 7 characters as "%7.2f"
// aligns it. A float times 100 is exact in a double, so adding a half and cutting off the
// fraction is that rounding. Returns false if the scaled value would not fit the 9-character
// field.
bool value_text(const Token& token, std::string& text) {
  float v = static_cast<float>(std::strtod(token.text.data(), nullptr));
  if (v < 1000.0f) v = static_cast<float>(static_cast<double>(v) * 1000.0);
  const double plus_half = static_cast<double>(v) * 100.0 + 0.5;
  if (!(plus_half < 100000000.0)) return false;
  const auto hundredths = static_cast<unsigned>(plus_half);
  char buffer[16];
  char* end = put_number(buffer, hundredths / 100);
  *end++ = '.';
  end = put_number(end, hundredths % 100, 2);
  const std::size_t size = static_cast<std::size_t>(end - buffer);
  text.assign(size < 7 ? 7 - size : 0, ' ');
  text.append(buffer, size);
  return true;
}

enum class Shape { ordinary, short_keys, one_key, header_per_value, distinct_keys };

struct Options {
  std::uint64_t count = 0;
  const char* list_path = nullptr;
  const char* tsv_path = nullptr;
  std::uint64_t seed = kDefaultSeed;
  Shape shape = Shape::ordinary;
};

bool parse_shape(std::string_view text, Shape& shape) {
  static constexpr std::pair<std::string_view, Shape> kShapes[] = {
      {"ordinary", Shape::ordinary},
      {"short-keys", Shape::short_keys},
      {"one-key", Shape::one_key},
      {"header-per-value", Shape::header_per_value},
      {"distinct-keys", Shape::distinct_keys},
  };
  for (const auto& [name, value] : kShapes) {
    if (text == name) {
      shape = value;
      return true;
    }
  }
  return false;
}

// Copies the records of `in` to `out` with the bytes after each key's zero byte taken from a
// fixed run of printable bytes, at a place that moves from record to record.
int write_remnants(const char* in_path, const char* out_path) {
  std::FILE* in = std::fopen(in_path, "rb");
  BufferedOutput out(out_path);
  if (in == nullptr || !out.is_open()) {
    std::fprintf(stderr, "dromel_gen_list: %s: %s\n", in == nullptr ? in_path : out_path, std::strerror(errno));
    if (in != nullptr) std::fclose(in);
    return 1;
  }
  constexpr std::size_t kRecord = 54, kKey = 13;
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>('!' + (i * 7919) % 94);
  char record[kRecord];
  std::uint64_t n = 0;
  while (std::fread(record, 1, kRecord, in) == kRecord) {
    const char* zero = static_cast<const char*>(std::memchr(record, '\0', kKey));
    if (zero != nullptr) {
      const std::size_t after = static_cast<std::size_t>(zero - record) + 1;
      junk.copy(record + after, kKey - after, (n * 13) % (junk.size() - kKey));
    }
    out.append(std::string_view(record, kRecord));
    ++n;
  }
  std::fclose(in);
  return out.close() ? 0 : 1;
}

bool parse_number(std::string_view text, std::uint64_t& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool parse_options(int argc, char** argv, Options& options) {
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--seed") {
      if (++i == argc || !parse_number(argv[i], options.seed)) return false;
    } else if (std::string_view(argv[i]) == "--shape") {
      if (++i == argc || !parse_shape(argv[i], options.shape)) return false;
    } else {
      positional.push_back(argv[i]);
    }
  }
  if (positional.size() != 3 || !parse_number(positional[0], options.count)) return false;
  options.list_path = positional[1];
  options.tsv_path = positional[2];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--remnants") return write_remnants(argv[2], argv[3]);
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: dromel_gen_list N LIST_OUT TSV_OUT [--seed S] [--shape SHAPE]\n"
                 "       dromel_gen_list --remnants DAT_IN DAT_OUT\n");
    return 2;
  }
  BufferedOutput list(options.list_path);
  BufferedOutput tsv(options.tsv_path);
  if (!list.is_open() || !tsv.is_open()) {
    std::fprintf(stderr, "dromel_gen_list: %s: %s\n", list.is_open() ? options.tsv_path : options.list_path,
                 std::strerror(errno));
    return 1;
  }

  Random rng{options.seed};
  const bool one_key = options.shape == Shape::one_key || options.shape == Shape::header_per_value;
  const std::uint64_t key_count = one_key                                   ? 1
                                  : options.shape == Shape::distinct_keys ? std::max<std::uint64_t>(1, options.count)
                                                                           : std::max<std::uint64_t>(1, options.count / 100);
  std::vector<Key> keys = make_keys(rng, key_count);
  const std::size_t key_length = options.shape == Shape::short_keys ? 8 : kKeyLength;
  // The last token written under each key, repeated now and then to give the sort duplicates.
  std::vector<Token> last_token(keys.size());

  char seed_line[96];
  std::snprintf(seed_line, sizeof seed_line, "* benchmark list: %llu values, seed %llu\n",
                static_cast<unsigned long long>(options.count), static_cast<unsigned long long>(options.seed));
  list.append(seed_line);

  std::uint64_t written = 0;
  std::uint64_t groups = 0;
  std::string text;
  auto value_row = [&](std::string_view key, std::string_view tag, const Header& header) {
    tsv.append(key);
    tsv.append('\t');
    tsv.append(tag);
    tsv.append('\t');
    tsv.append(text);
    tsv.append('\t');
    tsv.append(header.kept_label);
    tsv.append('\n');
  };
  if (options.shape == Shape::header_per_value || options.shape == Shape::distinct_keys) {
    // One header line before each value: the same line, or the same but for the key.
    const std::string_view tag = kTags[0];
    const Header header = make_header(rng, std::string_view(keys[0].data(), kKeyLength), tag);
    for (; written < options.count; ++written, ++groups) {
      const std::string_view key(keys[options.shape == Shape::distinct_keys ? written : 0].data(), kKeyLength);
      list.append(key);
      list.append(std::string_view(header.line).substr(kKeyLength));
      const Token token = make_wide_token(rng);
      if (!value_text(token, text)) {
        std::fprintf(stderr, "dromel_gen_list: value %s does not fit the field\n", token.text.data());
        return 1;
      }
      list.append(' ');
      list.append(token.view());
      list.append('\n');
      value_row(key, tag, header);
    }
  }
  std::size_t key_index = 0;
  std::string_view key, tag;
  Header header;
  while (written < options.count) {
    if (rng.chance(20)) list.append("* section checked against the previous list\n");
    // Under one key, the one header line comes first, and the values go on under it.
    if (options.shape != Shape::one_key || groups == 0) {
      key_index = rng.below(keys.size());
      key = std::string_view(keys[key_index].data(), key_length);
      tag = kTags[rng.below(kTags.size())];
      header = make_header(rng, key, tag);
      list.append(header.line);
      ++groups;
    }

    std::uint64_t lines = 1 + rng.below(6);
    for (std::uint64_t line = 0; line < lines && written < options.count; ++line) {
      std::uint64_t values = 1 + rng.below(8);
      for (std::uint64_t i = 0; i < values && written < options.count; ++i, ++written) {
        Token& last = last_token[key_index];
        Token token = options.shape == Shape::one_key           ? make_wide_token(rng)
                      : (last.size > 0 && rng.chance(30)) ? last
                                                          : make_token(rng);
        if (!value_text(token, text)) {
          std::fprintf(stderr, "dromel_gen_list: value %s does not fit the field\n", token.text.data());
          return 1;
        }
        last = token;
        list.append(' ');
        list.append(token.view());
        value_row(key, tag, header);
      }
      list.append('\n');
    }
  }

  if (!list.close() || !tsv.close()) return 1;
  std::fprintf(stderr, "dromel_gen_list: %llu values under %zu keys in %llu groups\n",
               static_cast<unsigned long long>(written), keys.size(), static_cast<unsigned long long>(groups));
  return 0;
}
