/*
 * Creates scratch folders and expected output for tests, and runs the tool to its end as a child
 * process. `run_dromel` sets up three pipes and the exec vectors, forks, and then serves all the
 * pipes from one poll loop until both outputs reach end of file and the input is delivered or
 * refused. Only then does it reap the child and turn its wait status into a `RunResult`. The text
 * functions at the end touch no files and return exact bytes.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace dromel_test {

Scratch::Scratch() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dromel-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and `path_`
  // can only be set afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

Scratch::~Scratch() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void Scratch::write(std::string_view name, std::string_view bytes) const {
  std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + std::string(name));
}

std::string Scratch::read(std::string_view name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + std::string(name));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool Scratch::exists(std::string_view name) const { return std::filesystem::exists(path_ / name); }

std::vector<std::string> Scratch::names() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Clears every CPU of the current mask after the first `count` set ones: with CPUs 2, 3 and 5
// allowed and a count of 2, only 5 is cleared. A count of 0 would empty the mask, which
// sched_setaffinity refuses, so callers skip the call for 0.
bool keep_first_cpus(unsigned count) {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (count > 0) {
      --count;
    } else {
      CPU_CLR(cpu, &set);
    }
  }
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

unsigned usable_cpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

ExecVectors exec_vectors(const RunOptions& options) {
  ExecVectors exec;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("DROMEL_")) exec.env_text.emplace_back(*e);
  }
  exec.env_text.insert(exec.env_text.end(), options.env.begin(), options.env.end());
  // Pointers are taken only once `env_text` is complete, because a growing vector moves its
  // strings and would leave them dangling. The entries of `argv` point into `options`, which must
  // therefore outlive the use of the result.
  for (auto& e : exec.env_text) exec.env.push_back(e.data());
  exec.env.push_back(nullptr);
  exec.argv.push_back(const_cast<char*>(options.binary));
  for (const std::string& arg : options.args) exec.argv.push_back(const_cast<char*>(arg.c_str()));
  exec.argv.push_back(nullptr);
  return exec;
}

RunResult run_dromel(const std::filesystem::path& dir, std::string_view input,
                     const RunOptions& options) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the tool, while the dup2 copies lack the
  // flag and survive. If the tool held a copy of `in[1]`, it would never see the end of its own
  // input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  ExecVectors exec = exec_vectors(options);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (options.cpus > 0 && !keep_first_cpus(options.cpus)) ::_exit(125);
    ::execve(options.binary, exec.argv.data(), exec.env.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  // Feed the answers and collect both outputs at once, so that neither side
  // can block the other.
  RunResult result;
  std::size_t fed = 0;
  int to_child = in[1];
  if (input.empty()) {
    ::close(to_child);
    to_child = -1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  bool out_open = true, err_open = true;
  while (out_open || err_open || to_child >= 0) {
    // poll skips a negative descriptor and reports no events for it, so finished streams drop out
    // while the others keep their positions.
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                     {err_open ? err[0] : -1, POLLIN, 0},
                     {to_child, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      // Any event counts, hang-up included: the read then returns what is left, or 0 at the end,
      // which marks the stream as finished.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
        // Cutting waits until the excess is larger than a whole buffer, so that the front is not
        // erased after every read. With `kept_out` at 100, 65636 bytes stay, and 65637 are cut to
        // the last 100. The first comparison keeps the unsigned subtraction from wrapping.
        if (i == 0 && result.out.size() > options.kept_out &&
            result.out.size() - options.kept_out > sizeof buffer) {
          result.out.erase(0, result.out.size() - options.kept_out);
        }
      } else {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (to_child >= 0 && fds[2].revents != 0) {
      // No more than a pipe takes at once, which a pipe that is not full has
      // room for: a larger write would wait for the child to read it all,
      // while the child may be waiting for its output to be read.
      const std::size_t room = std::min<std::size_t>(input.size() - fed, PIPE_BUF);
      const ssize_t n = ::write(to_child, input.data() + fed, room);
      if (n > 0) fed += static_cast<std::size_t>(n);
      // A failed write also ends the feeding: with SIGPIPE ignored, a child that has closed its
      // input causes an error here instead of killing the test process.
      if (n <= 0 || fed == input.size()) {
        ::close(to_child);
        to_child = -1;
      }
    }
  }
  if (result.out.size() > options.kept_out) {
    result.out.erase(0, result.out.size() - options.kept_out);
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string title_screen() {
  return "NELVO Dromel File Conversion Utility Version 1.0\nSeptember 26, 1992\n\n\n\n";
}

std::string dialogue_prefix() {
  return title_screen() + "File to Convert -> (A)ppend to existing or (N)ew DROMEL.DAT -> ";
}

std::string progress_lines(std::string_view text, std::uint64_t last) {
  std::string lines;
  for (std::uint64_t n = 1; n <= last; ++n) {
    lines.append(text).append(" -> ").append(std::to_string(n)).append("\r");
  }
  return lines;
}

std::string record_image(std::string_view key, std::string_view tag, std::string_view value,
                         std::string_view label) {
  std::string image(54, '\0');
  auto put = [&](std::size_t offset, std::size_t width, std::string_view text) {
    // A text must be shorter than its field, so that at least one zero byte follows it: the
    // 13-byte key takes 12 characters at most. The widths 13, 5, 10 and 26 add up to 54.
    if (text.size() >= width) throw std::logic_error("text too long for its field");
    image.replace(offset, text.size(), text);
  };
  put(0, 13, key);
  put(13, 5, tag);
  put(18, 10, value);
  put(28, 26, label);
  return image;
}

}  // namespace dromel_test
