#include "list/list_conversion.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/heap_array.h"
#include "list/list_syntax.h"
#include "os/file.h"
#include "record/data_record.h"

namespace {

// Bytes of the list read for one piece; a piece ends at the line feed after.
// A plain file's pieces are smaller when it is small, so that the pieces
// under way hold no more than a quarter of it.
constexpr std::size_t kPieceBytes = 1 << 20;
constexpr std::size_t kSmallestPieceBytes = 1 << 16;

// What the header lines leave for the lines after them: the record image,
// and whether the values under it are taken.
struct HeaderState {
  DataRecord image{};
  bool rejected = false;
};

// A rejected line, reported once its piece is joined to the list.
struct Rejection {
  std::uint64_t line;            // within the piece, from 1
  std::uint64_t records_before;  // records the piece made before it
  std::string reason;
  // Not rejected, but a value line that leaves out a number, told so.
  bool left_out = false;
};

// A piece of the list, whole lines, and what converting it on its own made.
// Pieces are converted concurrently, so one does not know what the header
// lines before it left: it starts from an image of empty fields, and joining
// fills in every field that none of its own header lines set.
struct ListPiece {
  HeapArray<char> text;
  // When read by its place in the file: a failure, and whether a Ctrl-Z in
  // it ends the list.
  os::Error read_error = 0;
  bool ends_text = false;
  // Decoded from UTF-16, so that its lines may hold units that were none.
  bool utf16 = false;
  ListPart records;
  // Its first images, stored before its own header lines had set every
  // field; the rest have their fields all set by these lines. Fields are only
  // ever set, never emptied, so these come first.
  std::size_t images_to_fill = 0;
  // Its rejected lines, and the first kShownLeftOut lines that left out
  // numbers, in line order; the others of those counted.
  std::vector<Rejection> rejections;
  std::uint64_t left_out = 0, more_left_out = 0;
  std::uint64_t lines = 0;
  HeaderState end;  // as its last line left the state
  bool header_seen = false;
  bool values_before_header = false;  // value tokens before its first header line
  // Converting it stopped where a run could hold no more records.
  bool too_many = false;
  // Its first zero byte, by the line that holds it (from 1; 0 for none):
  // one before text makes it no text; the others pad the end of the list,
  // as a transfer program filled its last block, when only zero bytes and
  // line feeds follow them in the list.
  std::uint64_t zero_before_text = 0;
  std::uint64_t zero_padding = 0;

  void clear() {
    records.clear();
    images_to_fill = 0;
    rejections.clear();
    left_out = more_left_out = 0;
    lines = 0;
    end = {};
    header_seen = values_before_header = too_many = false;
    zero_before_text = zero_padding = 0;
  }
};

bool pads(char c) { return c == '\0' || c == '\n'; }

// Finds the piece's first zero byte, and whether text follows it in the
// piece. Whether it pads the end of the list depends on the pieces after it.
// True when the piece holds a zero byte.
bool find_zero_byte(ListPiece& piece) {
  const char* const text = piece.text.data();
  const char* const end = text + piece.text.size();
  const char* const zero = piece.text.empty() ? nullptr : static_cast<const char*>(std::memchr(text, '\0', piece.text.size()));
  if (zero == nullptr) return false;
  const std::uint64_t line = 1 + static_cast<std::uint64_t>(std::count(text, zero, '\n'));
  (std::all_of(zero, end, pads) ? piece.zero_padding : piece.zero_before_text) = line;
  return true;
}

// Every field a header line sets has text, so a field is set when not empty.
bool all_fields_set(const DataRecord& image) {
  return image.key[0] != '\0' && image.tag[0] != '\0' && image.label[0] != '\0';
}

// Converts a piece's lines one by one, from the header state `start`.
class LineConverter {
 public:
  LineConverter(ListPiece& piece, const HeaderState& start)
      : piece_(piece), record_buffer_(start.image), header_rejected_(start.rejected) {}

  // Handles one line of the list; false when a run could hold no more of its
  // records.
  bool convert_line(std::string_view line) {
    ++piece_.lines;
    if (piece_.utf16) {
      if (std::string fault = utf16_fault(line); !fault.empty()) {
        // A header line that is no text sets no key for the values after it.
        if (classify_line(line) == LineClass::header) {
          piece_.header_seen = true;
          header_rejected_ = true;
        }
        reject(std::move(fault));
        return true;
      }
    }
    switch (classify_line(line)) {
      case LineClass::header:
        piece_.header_seen = true;
        header_line(line);
        return true;
      case LineClass::values:
        return value_line(line);
      case LineClass::ignored:
        return true;
    }
    return true;
  }

  HeaderState state() const { return {record_buffer_, header_rejected_}; }

 private:
  void header_line(std::string_view line) {
    const HeaderScan scan = scan_header(line, record_buffer_);
    header_rejected_ = scan != HeaderScan::accepted;
    if (header_rejected_) return reject(header_rejection(line, scan));
    image_changed_ = true;
  }

  // Files every number of the line; the line is reported once, for its first
  // number not taken.
  bool value_line(std::string_view line) {
    std::string rejection;
    bool held = true;
    bool plain = true;  // every token read whole as its number
    const std::size_t end = for_each_value_token(line, [&](std::string_view token, bool plain_token) {
      if (!held) return;
      plain = plain && plain_token;
      if (!piece_.header_seen) piece_.values_before_header = true;
      if (header_rejected_) {
        if (rejection.empty()) rejection = value_after_rejected_header(token);
        return;
      }
      const auto cents = scaled_cents(token);
      if (!cents) {
        if (rejection.empty()) rejection = value_too_large(token);
      } else {
        held = add_value(*cents);
      }
    });
    if (!rejection.empty()) {
      reject(std::move(rejection));
    } else if (!plain || end < line.size()) {
      if (std::string warning = numbers_left_out(line); !warning.empty()) tell_left_out(std::move(warning));
    }
    return held;
  }

  void tell_left_out(std::string warning) {
    if (piece_.left_out == kShownLeftOut) {
      ++piece_.more_left_out;
      return;
    }
    ++piece_.left_out;
    piece_.rejections.push_back({piece_.lines, piece_.records.size(), std::move(warning), true});
  }

  // Files a value under the image as it is now, storing the image first if a
  // header line has changed it since. A header line that leaves every field
  // as the image stored last had it, as a list of one header line a value
  // has, stores nothing.
  bool add_value(std::uint32_t cents) {
    if (image_changed_ && piece_.records.is_last_image(record_buffer_)) image_changed_ = false;
    if (image_changed_) {
      if (!piece_.records.add_image(record_buffer_)) return false;
      image_changed_ = false;
      if (piece_.images_to_fill + 1 == piece_.records.image_count() && !all_fields_set(record_buffer_)) {
        ++piece_.images_to_fill;
      }
    }
    return piece_.records.add_value(cents);
  }

  void reject(std::string reason) {
    piece_.rejections.push_back({piece_.lines, piece_.records.size(), std::move(reason)});
  }

  ListPiece& piece_;
  DataRecord record_buffer_;
  // Whether a header line has changed the image since it was last stored.
  bool image_changed_ = true;
  // After a rejected header line no value may be filed under the key before it.
  bool header_rejected_;
};

// Converts the lines of a piece, its carriage returns dropped first, from
// the header state `start`.
void convert_piece(ListPiece& piece, const HeaderState& start) {
  drop_carriage_returns(piece.text);
  const bool zero_bytes = find_zero_byte(piece);
  // Room at once for the records of a usual piece of a list, about a value
  // in every 11 bytes and a header line in every 180, so that they are
  // seldom copied as they grow.
  const std::size_t usual = std::min(piece.text.size(), kPieceBytes);
  piece.records.reserve(usual / 8, usual / 128);
  LineConverter converter(piece, start);
  std::string_view rest(piece.text.data(), piece.text.size());
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
    // A zero byte ends the text of its line. A list that is no text is
    // converted up to its zero byte's line and no further, that line's text
    // included, as it is where that line ends the piece and the zero byte
    // looks like padding until the next piece shows text after it: what is
    // told of a list before it is refused is the same wherever its pieces
    // were cut.
    const bool zero_byte_line = piece.zero_before_text != 0 && piece.lines + 1 == piece.zero_before_text;
    if (zero_bytes) line = line.substr(0, line.find('\0'));
    if (!converter.convert_line(line)) {
      piece.too_many = true;
      break;
    }
    if (zero_byte_line) break;
  }
  piece.end = converter.state();
}

// A piece's record image with the fields it did not set itself taken from
// the image the lines before it left. Every field a header line sets has
// text, so a piece's own fields are those not empty.
template <std::size_t N>
void fill_in(std::array<char, N>& field, const std::array<char, N>& before) {
  if (field[0] == '\0') field = before;
}
DataRecord filled_in(DataRecord image, const DataRecord& before) {
  fill_in(image.key, before.key);
  fill_in(image.tag, before.tag);
  fill_in(image.label, before.label);
  return image;
}

// Joins converted pieces to the list's records in list order, carrying the
// header state from each to the next, and reports their records and
// rejected lines.
class PieceJoiner {
 public:
  PieceJoiner(ListRecords& records, ConversionReport& report) : records_(records), report_(report) {}

  // False, with `err` saying why, when the run could hold no more records,
  // or when the list holds a zero byte other than those that pad its end.
  bool join(ListPiece& piece, std::string* err) {
    if (zero_padding_ != 0 && !std::all_of(piece.text.begin(), piece.text.end(), pads)) {
      return no_text(zero_padding_, err);
    }
    if (zero_padding_ == 0 && piece.zero_padding != 0) zero_padding_ = lines_ + piece.zero_padding;
    // Its lines before a zero byte that makes the list no text are joined
    // and told, then the list is refused.
    const std::uint64_t zero_byte_line = piece.zero_before_text != 0 ? lines_ + piece.zero_before_text : 0;
    // Values before the piece's first header line were taken as under a
    // header that was not rejected; when it was, the piece is done again.
    if (state_.rejected && piece.values_before_header) {
      piece.clear();
      convert_piece(piece, state_);
    }
    // The piece's records stay where they were made, its first images with
    // the fields the lines before it left.
    piece.records.fill_in_images(piece.images_to_fill, state_.image);
    const std::size_t made = piece.records.size();
    if (!records_.add(std::move(piece.records), err)) return false;

    std::uint64_t told = 0;
    for (const Rejection& rejection : piece.rejections) {
      report_.converted(rejection.records_before - told);
      told = rejection.records_before;
      if (!rejection.left_out) {
        ++rejected_lines_;
        report_.rejected(lines_ + rejection.line, rejection.reason);
      } else if (left_out_told_ < kShownLeftOut) {
        ++left_out_told_;
        report_.left_out(lines_ + rejection.line, rejection.reason);
      } else {
        ++more_left_out_;
      }
    }
    more_left_out_ += piece.more_left_out;
    report_.converted(made - told);

    lines_ += piece.lines;
    state_.image = filled_in(piece.end.image, state_.image);
    if (piece.header_seen) state_.rejected = piece.end.rejected;
    if (zero_byte_line != 0) return no_text(zero_byte_line, err);
    if (piece.too_many) {
      *err = too_many_records();
      return false;
    }
    return true;
  }

  std::uint64_t rejected_lines() const { return rejected_lines_; }
  // Lines that left out numbers beyond those told.
  std::uint64_t more_left_out() const { return more_left_out_; }
  // The line of the zero byte that joining stopped at, since no text holds
  // one; 0 when it did not.
  std::uint64_t zero_byte_line() const { return zero_byte_line_; }

 private:
  bool no_text(std::uint64_t line, std::string* err) {
    zero_byte_line_ = line;
    *err = "not a text file: a zero byte in line " + std::to_string(line);
    return false;
  }

  ListRecords& records_;
  ConversionReport& report_;
  HeaderState state_;
  std::uint64_t lines_ = 0;
  std::uint64_t rejected_lines_ = 0;
  std::uint64_t left_out_told_ = 0, more_left_out_ = 0;
  // The line of the first zero byte that may pad the end of the list, until
  // text after it shows that it does not.
  std::uint64_t zero_padding_ = 0;
  std::uint64_t zero_byte_line_ = 0;
};

// Whether a list file reads as the records of a data file: a size that is a
// whole number of records, and each field of its first records ended by a
// zero byte.
bool reads_as_records(const os::File& file) {
  os::FileInfo info;
  if (os::file_info(file, info) != 0 || !info.regular || info.size == 0 || info.size % kRecordSize != 0) {
    return false;
  }
  std::array<DataRecord, 64> first;
  const std::size_t bytes = static_cast<std::size_t>(std::min<std::uint64_t>(info.size, sizeof first));
  std::size_t got = 0;
  if (os::read_at(file, 0, {reinterpret_cast<char*>(first.data()), bytes}, got) != 0 || got != bytes) return false;
  return std::all_of(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(bytes / kRecordSize),
                     [](const DataRecord& record) {
                       return has_zero_byte(record.key) && has_zero_byte(record.tag) && has_zero_byte(record.value) &&
                              has_zero_byte(record.label);
                     });
}

}  // namespace

bool convert_list(TextReader& list, std::string_view list_name, ListRecords& records,
                  ParallelJobs& helpers, ConversionReport& report, std::uint64_t& rejected_lines,
                  std::string* err) {
  PieceJoiner joiner(records, report);
  // Pieces of the list are converted concurrently on the helper threads, and
  // joined on this thread in list order. A plain file's pieces are read by
  // the helpers too, each by its place in the file; other lists are read
  // here in turn.
  OrderedWindow<ListPiece> pieces(helpers);
  std::size_t piece_bytes = kPieceBytes;
  std::uint64_t by_place = list.pieces_by_place(piece_bytes);
  if (by_place > 0 && by_place < 4 * pieces.size()) {
    piece_bytes = std::max(kSmallestPieceBytes, kPieceBytes * by_place / (4 * pieces.size()));
    by_place = list.pieces_by_place(piece_bytes);
  }
  std::size_t given = 0;
  bool more = true;
  std::string failure;  // why the list cannot be converted, once it cannot
  for (;;) {
    while (more && !pieces.full()) {
      // The slot is set up here, then make() hands it to a helper thread,
      // and this thread leaves it alone until take() gives it back.
      ListPiece& piece = pieces.next_slot();
      piece.clear();
      piece.read_error = 0;
      piece.ends_text = false;
      piece.utf16 = false;
      if (by_place > 0) {
        if (!(more = given < by_place)) break;
        auto read_and_convert = [&list, &piece, number = given, by_place, piece_bytes] {
          piece.read_error = list.read_piece(number, by_place, piece_bytes, piece.text, piece.ends_text);
          if (piece.read_error == 0) convert_piece(piece, HeaderState{});
        };
        // A list of one small piece is converted here: handing it to a
        // helper and waiting for it would take longer than the work, which
        // tells when many small lists are named.
        if (by_place == 1) {
          pieces.make_here(read_and_convert);
        } else {
          pieces.make(read_and_convert);
        }
      } else {
        if (!(more = list.next_piece(piece.text, kPieceBytes))) break;
        piece.utf16 = list.decodes_utf16();
        pieces.make([&piece] { convert_piece(piece, HeaderState{}); });
      }
      ++given;
    }
    if (pieces.empty()) break;
    // The piece a helper thread made is this thread's from here until the
    // next make() hands its slot out again.
    ListPiece& piece = pieces.take();
    if (piece.read_error != 0) {
      failure = os::reason(piece.read_error);
      break;
    }
    if (!joiner.join(piece, &failure)) break;
    // Nothing after a Ctrl-Z is the list's.
    if (piece.ends_text) break;
  }
  rejected_lines = joiner.rejected_lines();
  if (failure.empty() && list.error() != 0) failure = os::reason(list.error());
  if (failure.empty() && joiner.more_left_out() > 0) report.more_left_out(joiner.more_left_out());
  if (!failure.empty()) {
    // Most often another data file, given to merge it.
    if (joiner.zero_byte_line() != 0 && reads_as_records(list.file())) {
      failure = "not a list but the records of a data file (a zero byte in line " +
                std::to_string(joiner.zero_byte_line()) + "); to add them: dromel-dump --list ";
      // Standard input has no name to give dromel-dump.
      failure.append(list_name == "(standard input)" ? "FILE" : list_name).append(" | dromel -a -");
    }
    *err = std::string(list_name) + ": " + failure;
    return false;
  }
  return true;
}
