// A pipe for a test to hand the code under test as a stream, and what was
// written to it.
#pragma once

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace dromel_test {

// A pipe whose read end the test drains while the code under test writes to
// the other.
class Capture {
 public:
  Capture() {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
    read_ = ends[0];
    write_ = ends[1];
    reader_ = std::thread([this] {
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(read_, buffer, sizeof buffer)) > 0) text_.append(buffer, n);
    });
  }
  ~Capture() {
    close_writer();
    if (reader_.joinable()) reader_.join();
    ::close(read_);
  }
  int fd() const { return write_; }
  // Everything written, once the writer is done.
  std::string text() {
    close_writer();
    reader_.join();
    return text_;
  }

 private:
  void close_writer() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  int read_, write_;
  std::thread reader_;
  std::string text_;
};

}  // namespace dromel_test
