// The console through pipes: words read from standard input, text printed
// on standard output and errors on standard error.
#include "base/console.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pipe_capture.h"

namespace {

using dromel_test::Capture;

// A file in memory holding `bytes`, as standard input.
int input_of(const std::string& bytes) {
  const int fd = ::memfd_create("answers", 0);
  // A short write counts as failure too, while an empty `bytes` writes 0 of 0 and passes. Writing
  // leaves the file offset at the end, so without the rewind below the reader would meet the end
  // of input at once.
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("memfd failed");
  }
  ::lseek(fd, 0, SEEK_SET);
  // The caller owns the descriptor and has to close it.
  return fd;
}

std::vector<std::string> words_of(const std::string& input) {
  const int in = input_of(input);
  Capture out, err;
  std::vector<std::string> words;
  {
    // The inner block ends the Console before its input descriptor is closed and its words are
    // returned.
    Console console(in, out.fd(), err.fd());
    std::string word;
    while (console.read_word(word)) words.push_back(word);
    EXPECT_FALSE(console.read_word(word)) << "the end of input must stay the end";
  }
  ::close(in);
  return words;
}

TEST(Console, ReadsWhitespaceDelimitedWordsOfAnyLength) {
  using Words = std::vector<std::string>;
  const std::string long_word(10000, 'w');
  struct Case {
    std::string input;
    Words expected;
  };
  const Case cases[] = {
      {"", {}},
      {"\n\n \t\n", {}},
      {"LIST.TXT\na\n", {"LIST.TXT", "a"}},
      {"LIST.TXT a", {"LIST.TXT", "a"}},
      {"\n\n\n   LIST.TXT\n\n\nappend\n", {"LIST.TXT", "append"}},
      {"a\tb\vc\fd\re", {"a", "b", "c", "d", "e"}},
      {"A-very-long-file-name-of-forty-chars.txt n", {"A-very-long-file-name-of-forty-chars.txt", "n"}},
      {long_word + " " + long_word + "x\n", {long_word, long_word + "x"}},
  };
  // Cutting the input to 60 bytes keeps a failure in the 20,000-byte case readable.
  for (const Case& c : cases) EXPECT_EQ(words_of(c.input), c.expected) << c.input.substr(0, 60);
}

// The words of `input` read from a pipe that is given it a byte at a time,
// each once the one before has been read, so that no read gets two.
std::vector<std::string> words_of_trickled(const std::string& input) {
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
  // Writing needs its own thread: after each byte it waits for the reader, so on the reader's
  // thread the loop would spin forever. Closing the write end is what gives the reader its end of
  // input.
  std::thread writer([&] {
    for (const char c : input) {
      if (::write(ends[1], &c, 1) != 1) break;
      // FIONREAD reports the bytes still in the pipe. The next byte goes in only once that count
      // is 0, and a failing ioctl also ends the wait.
      int unread = 1;
      while (::ioctl(ends[1], FIONREAD, &unread) == 0 && unread > 0) std::this_thread::yield();
    }
    ::close(ends[1]);
  });
  Capture out, err;
  std::vector<std::string> words;
  {
    Console console(ends[0], out.fd(), err.fd());
    std::string word;
    while (console.read_word(word)) words.push_back(word);
  }
  // Join before closing the read end, since a write to a pipe without a reader raises SIGPIPE.
  writer.join();
  ::close(ends[0]);
  return words;
}

TEST(Console, AByteOrderMarkOpeningTheInputIsNoPartOfTheFirstWord) {
  using Words = std::vector<std::string>;
  // The mark is joined with + because a hex escape takes in every hex digit after it: "\xBFA"
  // would be one escape, not the byte BF and an A.
  const std::string mark = "\xEF\xBB\xBF";
  struct Case {
    std::string input;
    Words expected;
  };
  const Case cases[] = {
      {mark + "LIST.TXT\r\nA\r\n", {"LIST.TXT", "A"}},
      {mark + "\r\n\r\n  LIST.TXT A", {"LIST.TXT", "A"}},
      {mark, {}},
      {mark + "\n", {}},
      // Only one, and only where the input starts.
      {mark + mark + "LIST.TXT", {mark + "LIST.TXT"}},
      {"LIST.TXT " + mark + "A", {"LIST.TXT", mark + "A"}},
      {" " + mark + "LIST.TXT", {mark + "LIST.TXT"}},
      // The start of a mark alone is the word's own.
      {"\xEF\xBBLIST.TXT A", {"\xEF\xBBLIST.TXT", "A"}},
      {"\xEF\xBB", {"\xEF\xBB"}},
      {"\xEF\n", {"\xEF"}},
      {"\xEF\xBB\xBE", {"\xEF\xBB\xBE"}},
  };
  // Each input is read twice, the second time with the three bytes of the mark arriving in
  // separate reads.
  for (const Case& c : cases) {
    EXPECT_EQ(words_of(c.input), c.expected) << c.input;
    EXPECT_EQ(words_of_trickled(c.input), c.expected) << c.input << " a byte at a time";
  }
}

TEST(Console, ErrorsGoToStandardErrorAsOneLineEach) {
  Capture out, err;
  {
    // No input is read here, so -1 stands in for its descriptor.
    Console console(-1, out.fd(), err.fd());
    console.print("on stdout");
    console.error("MISSING.TXT: No such file or directory");
    console.diagnostic("LIST.TXT:3: a reason");
  }
  EXPECT_EQ(out.text(), "on stdout");
  // Both calls end their line, but only `error` puts "dromel: " in front.
  EXPECT_EQ(err.text(), "dromel: MISSING.TXT: No such file or directory\nLIST.TXT:3: a reason\n");
}

TEST(Console, LongTextsArePrintedWholeAndInOrder) {
  Capture out, err;
  std::string expected;
  {
    Console console(-1, out.fd(), err.fd());
    for (int i = 0; i < 50; ++i) {
      // Lengths run from 0 (i = 0) to 197975 (i = 25) and wrap at i = 26, where 205894 becomes
      // 5894. Neighbours differ in letter, so swapped pieces would show.
      const std::string text(static_cast<std::size_t>(i) * 7919 % 200000, static_cast<char>('a' + i % 26));
      console.print(text);
      expected += text;
    }
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing almost five million bytes twice.
  EXPECT_TRUE(out.text() == expected);
}

}  // namespace
