// The Windows layer's own promises: the console's text convention, names
// outside ASCII, the file system's case, the failures a user meets, and the
// stopping of a run by a console event.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/data_file.h"
#include "os/windows/windows.h"

namespace {

// Opens and locks the data file at `path` as a run does.
os::Error open_locked(const char* path, os::DataFile& data, const std::function<void()>& on_wait) {
  os::OpenStep step;
  return os::open_data_file(path, data, on_wait, step);
}

namespace fs = std::filesystem;

// A fresh folder, removed afterwards. Named after the test alone, so that a
// death test's child process, which runs the test again up to the statement
// that ends it, works in the same folder as its parent.
class WindowsLayerTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              (std::string("dromel-os-") + testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  std::string path(std::string_view name) const { return os::utf8_name((folder_ / os::wide_name(name)).wstring()); }
  void write(std::string_view name, std::string_view bytes) const {
    os::File file;
    ASSERT_EQ(os::open_handle(path(name).c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, 0, file), 0);
    ASSERT_EQ(os::write_all(file, std::as_bytes(std::span(bytes.data(), bytes.size()))), 0);
  }
  std::string read(const os::File& file) const {
    std::string text;
    char buffer[100];
    std::size_t got = 0;
    while (os::read_some(file, buffer, got) == 0 && got > 0) text.append(buffer, got);
    return text;
  }

  fs::path folder_;
};

TEST(DosText, EachLineFeedBecomesCarriageReturnLineFeed) {
  const struct {
    std::string_view text, dos;
  } cases[] = {
      {"", ""},
      {"no line end", "no line end"},
      {"a\n", "a\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"Title\nSeptember 26, 1992\n\n\n\n", "Title\r\nSeptember 26, 1992\r\n\r\n\r\n\r\n"},
      // A progress line's carriage return stays as it is, and so does one
      // before a line feed, as DOS wrote them.
      {"Record Count -> 1\rRecord Count -> 2\r", "Record Count -> 1\rRecord Count -> 2\r"},
      {"Record Count -> 2\r\nSorting", "Record Count -> 2\r\r\nSorting"},
      {std::string_view("a\0\n", 3), std::string_view("a\0\r\n", 4)},
  };
  for (const auto& c : cases) {
    std::string dos = "kept";
    os::append_dos_text(c.text, dos);
    EXPECT_EQ(dos, "kept" + std::string(c.dos)) << c.text;
  }
}

TEST(Names, Utf8AndWideRoundTrip) {
  for (const std::string_view name : {"LIST.TXT", "Liste für März.txt", "список.txt", "表.txt", "\xF0\x9F\x93\x84.txt"}) {
    EXPECT_EQ(os::utf8_name(os::wide_name(name)), name);
  }
  EXPECT_EQ(os::wide_name("f\xC3\xBCr"), L"f\u00FCr");
  // Bytes that are not UTF-8 name no file rather than another one.
  EXPECT_EQ(os::wide_name("\xFF"), L"\uFFFD");
}

TEST_F(WindowsLayerTest, OpensAFileNamedOutsideAscii) {
  write("Liste für März.txt", "K1 T1 x\n 1\n");
  EXPECT_TRUE(fs::exists(folder_ / L"Liste f\u00FCr M\u00E4rz.txt"));
  os::File list;
  ASSERT_EQ(os::open_list(path("Liste für März.txt").c_str(), list), 0);
  EXPECT_EQ(read(list), "K1 T1 x\n 1\n");
}

TEST_F(WindowsLayerTest, NamesMatchWhateverTheirCase) {
  write("DROMEL.DAT", "records");
  os::File file;
  ASSERT_EQ(os::open_to_view(path("dromel.dat").c_str(), file), 0);
  os::FileInfo by_lower, by_upper;
  ASSERT_EQ(os::file_info(file, by_lower), 0);
  os::File same;
  ASSERT_EQ(os::open_to_view(path("DROMEL.DAT").c_str(), same), 0);
  ASSERT_EQ(os::file_info(same, by_upper), 0);
  EXPECT_EQ(by_lower.id, by_upper.id);
  EXPECT_TRUE(by_lower.regular);
  EXPECT_EQ(by_lower.size, 7u);
}

TEST_F(WindowsLayerTest, FailuresAreWordedAsOnPosix) {
  os::File file;
  const os::Error missing = os::open_list(path("MISSING.TXT").c_str(), file);
  EXPECT_EQ(os::reason(missing), "No such file or directory");
  fs::create_directory(folder_ / "FOLDER");
  EXPECT_EQ(os::reason(os::open_list(path("FOLDER").c_str(), file)), "Is a directory");
  EXPECT_EQ(os::reason(os::not_enough_memory()), "Cannot allocate memory");
  EXPECT_EQ(os::reason(ERROR_SHARING_VIOLATION), "in use by another program");
  EXPECT_FALSE(os::reason(ERROR_INVALID_FUNCTION).empty());
}

TEST_F(WindowsLayerTest, AFileHeldWithoutSharingIsReportedInUse) {
  write("DROMEL.DAT", "records");
  const HANDLE held = CreateFileW((folder_ / "DROMEL.DAT").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  os::File file;
  EXPECT_EQ(os::reason(os::open_to_view(path("DROMEL.DAT").c_str(), file)), "in use by another program");
  CloseHandle(held);
  EXPECT_EQ(os::open_to_view(path("DROMEL.DAT").c_str(), file), 0);
}

TEST_F(WindowsLayerTest, MapsAFileAndLetsGoOfIt) {
  write("DROMEL.DAT", "0123456789");
  os::File file;
  ASSERT_EQ(os::open_to_view(path("DROMEL.DAT").c_str(), file), 0);
  os::MappedFile mapped;
  ASSERT_EQ(os::map_file(file, 8, mapped, os::MappedUse::in_turn), 0);
  ASSERT_EQ(mapped.bytes().size(), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.bytes().data()), 8), "01234567");
  // With the mapping and the handle gone, the file can be replaced.
  mapped.reset();
  file.reset();
  write("NEW.TMP", "new");
  EXPECT_TRUE(MoveFileExW((folder_ / "NEW.TMP").c_str(), (folder_ / "DROMEL.DAT").c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
}

// A pipe's two ends, closed when it goes.
struct Pipe {
  HANDLE read = nullptr, write = nullptr;
  Pipe() { CreatePipe(&read, &write, nullptr, 1 << 16); }
  ~Pipe() {
    if (read != nullptr) CloseHandle(read);
    if (write != nullptr) CloseHandle(write);
  }
  void close_write() {
    CloseHandle(write);
    write = nullptr;
  }
  std::string drain() {
    close_write();
    std::string got;
    char buffer[256];
    DWORD n;
    while (ReadFile(read, buffer, sizeof buffer, &n, nullptr) && n > 0) got.append(buffer, n);
    return got;
  }
};

TEST(Console, RedirectedOutputIsDosTextAndNoScreenIsCleared) {
  Pipe pipe;
  const os::NativeHandle out = os::to_native(pipe.write);
  EXPECT_FALSE(os::is_terminal(out));
  os::clear_screen(out);
  EXPECT_EQ(os::console_write(out, "Title\nRecord Count -> 1\rRecord Count -> 2\r\n"), 0);
  // Bytes that carry their own line ends go as they are.
  EXPECT_EQ(os::console_write(out, "key,tag\r\n", false), 0);
  EXPECT_EQ(pipe.drain(), "Title\r\nRecord Count -> 1\rRecord Count -> 2\r\r\nkey,tag\r\n");
}

TEST(Console, RedirectedInputIsReadAsItComesToItsEnd) {
  Pipe pipe;
  DWORD n;
  const std::string typed = "Liste f\xC3\xBCr M\xC3\xA4rz.txt\r\nA\r\n";
  WriteFile(pipe.write, typed.data(), static_cast<DWORD>(typed.size()), &n, nullptr);
  pipe.close_write();
  std::string got;
  char buffer[7];
  std::size_t size = 0;
  do {
    ASSERT_EQ(os::console_read(os::to_native(pipe.read), buffer, size), 0);
    got.append(buffer, size);
  } while (size > 0);
  EXPECT_EQ(got, typed);
}

// The handler a run gives on_stop: what is half-made goes, then the process
// ends with the status given.
std::wstring half_made;
void remove_half_made(int status) {
  DeleteFileW(half_made.c_str());
  os::exit_now(status);
}

TEST_F(WindowsLayerTest, ConsoleEventsStopTheRunWithTheirStatus) {
  const struct {
    DWORD event;
    int status;
  } cases[] = {
      {CTRL_C_EVENT, 130},
      {CTRL_BREAK_EVENT, 130},
      {CTRL_CLOSE_EVENT, 129},
      {CTRL_LOGOFF_EVENT, 129},
      {CTRL_SHUTDOWN_EVENT, 129},
  };
  for (const auto& c : cases) {
    half_made = (folder_ / "DROMEL.DAT-unfinished-1").wstring();
    write("DROMEL.DAT-unfinished-1", "half");
    // Windows calls the handler on a thread of its own, while the run goes on.
    EXPECT_EXIT(
        {
          os::on_stop(remove_half_made);
          std::thread([&] { os::on_console_event(c.event); }).join();
          std::this_thread::sleep_for(std::chrono::seconds(10));
        },
        testing::ExitedWithCode(c.status), "")
        << c.event;
    EXPECT_FALSE(fs::exists(half_made)) << c.event;
  }
}

TEST_F(WindowsLayerTest, AStopWaitsForAGuardedStep) {
  half_made = (folder_ / "DROMEL.DAT-unfinished-1").wstring();
  const std::wstring finished = (folder_ / "DROMEL.DAT").wstring();
  write("DROMEL.DAT-unfinished-1", "new");
  // The guarded step puts the new file in place; the stop that comes
  // meanwhile acts only after it, and finds nothing half-made.
  EXPECT_EXIT(
      {
        os::on_stop(remove_half_made);
        std::thread stop;
        {
          const os::HeldStopSignals held;
          stop = std::thread([] { os::on_console_event(CTRL_C_EVENT); });
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          MoveFileExW(half_made.c_str(), finished.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
        stop.join();
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      testing::ExitedWithCode(130), "");
  EXPECT_TRUE(fs::exists(finished));
  EXPECT_FALSE(fs::exists(half_made));
}

TEST(Console, OtherEventsAreLeftToTheSystem) {
  EXPECT_FALSE(os::on_console_event(0x1234));
}

}  // namespace

// ---------------------------------------------------------------------------
// The data file: the lock between runs, and its replacement.

namespace {

std::string read_all(const fs::path& path) {
  std::string text;
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "(cannot open)";
  char buffer[256];
  DWORD n;
  while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  CloseHandle(file);
  return text;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void put_in_place(os::DataFile& data, std::string_view contents, os::Error& error, os::CommitStep& step) {
  os::NewFile replacement;
  error = replacement.create(data);
  if (error == 0) error = replacement.write(std::as_bytes(std::span(contents.data(), contents.size())));
  if (error == 0) error = replacement.commit(data, step);
}

// A run in a process of its own (second_run.exe, beside this test), as a
// process has one data file at a time; what it says is read line by line.
class SecondRun {
 public:
  SecondRun(const std::string& data_file, bool die = false) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end_, &write_end, &inherited, 0)) return;
    SetHandleInformation(read_end_, HANDLE_FLAG_INHERIT, 0);
    wchar_t test[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, test, MAX_PATH);
    const std::wstring folder = fs::path(std::wstring(test, length)).parent_path().wstring();
    std::wstring command = L"\"" + folder + L"\\second_run.exe\" \"" + os::wide_name(data_file) + L"\"";
    if (die) command += L" die";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
      process_ = started.hProcess;
      CloseHandle(started.hThread);
    }
    CloseHandle(write_end);
  }
  ~SecondRun() {
    if (process_ != nullptr) {
      TerminateProcess(process_, 1);
      CloseHandle(process_);
    }
    if (read_end_ != nullptr) CloseHandle(read_end_);
  }
  // Its next line, without the line end; empty at its end.
  std::string line() {
    std::string text;
    char byte;
    DWORD got;
    while (ReadFile(read_end_, &byte, 1, &got, nullptr) && got == 1 && byte != '\n') {
      if (byte != '\r') text += byte;
    }
    return text;
  }
  DWORD status() {
    DWORD code = 0;
    WaitForSingleObject(process_, INFINITE);
    GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    process_ = nullptr;
    return code;
  }

 private:
  HANDLE read_end_ = nullptr;
  HANDLE process_ = nullptr;
};

TEST_F(WindowsLayerTest, ARunWaitsForTheLockOfAnotherAndIsToldOnce) {
  write("DROMEL.DAT", "old");
  os::DataFile first;
  ASSERT_EQ(open_locked(path("DROMEL.DAT").c_str(), first, [] {}), 0);
  // The second run names the file in another case: the same file, the same lock.
  SecondRun second(path("dromel.dat"));
  EXPECT_EQ(second.line(), "waiting");
  os::release(first);
  EXPECT_EQ(second.line(), "locked");
  EXPECT_EQ(second.line(), "");
  EXPECT_EQ(second.status(), 0u);
}

TEST_F(WindowsLayerTest, AProcessHoldsOneDataFileAtATime) {
  write("DROMEL.DAT", "old");
  write("OTHER.DAT", "other");
  os::DataFile first;
  ASSERT_EQ(open_locked(path("DROMEL.DAT").c_str(), first, [] {}), 0);
  os::DataFile second;
  EXPECT_EQ(open_locked(path("OTHER.DAT").c_str(), second, [] {}), static_cast<os::Error>(ERROR_BUSY));
  os::release(first);
  EXPECT_EQ(open_locked(path("OTHER.DAT").c_str(), second, [] {}), 0);
}

TEST_F(WindowsLayerTest, TheLockOfARunThatDiedGoesToTheNext) {
  write("DROMEL.DAT", "old");
  // A process that ends holding the mutex leaves it abandoned.
  SecondRun dead(path("DROMEL.DAT"), true);
  EXPECT_EQ(dead.line(), "locked");
  EXPECT_EQ(dead.status(), 9u);
  os::DataFile next;
  int told = 0;
  EXPECT_EQ(open_locked(path("DROMEL.DAT").c_str(), next, [&] { ++told; }), 0);
  EXPECT_EQ(told, 0);
}

TEST_F(WindowsLayerTest, AReadOnlyDataFileIsRefused) {
  write("DROMEL.DAT", "old");
  ASSERT_TRUE(SetFileAttributesW((folder_ / "DROMEL.DAT").c_str(), FILE_ATTRIBUTE_READONLY));
  os::DataFile data;
  const os::Error error = open_locked(path("DROMEL.DAT").c_str(), data, [] {});
  EXPECT_EQ(os::reason(error), "read-only file");
  SetFileAttributesW((folder_ / "DROMEL.DAT").c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(read_all(folder_ / "DROMEL.DAT"), "old");
}

TEST_F(WindowsLayerTest, TheNewFileTakesTheOldOnesPlaceAndAttributes) {
  write("DROMEL.DAT", "old records");
  ASSERT_TRUE(SetFileAttributesW((folder_ / "DROMEL.DAT").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  os::DataFile data;
  ASSERT_EQ(open_locked(path("DROMEL.DAT").c_str(), data, [] {}), 0);
  EXPECT_FALSE(data.created());
  ASSERT_EQ(os::map_file(data.file, 3, data.mapping, os::MappedUse::by_many_threads), 0);
  os::Error error;
  os::CommitStep step{};
  put_in_place(data, "new records", error, step);
  EXPECT_EQ(error, 0) << static_cast<int>(step) << ": " << os::reason(error);
  EXPECT_EQ(read_all(folder_ / "DROMEL.DAT"), "new records");
  EXPECT_TRUE(GetFileAttributesW((folder_ / "DROMEL.DAT").c_str()) & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"DROMEL.DAT"});
}

TEST_F(WindowsLayerTest, AReplacementBlockedByAnotherProgramLeavesTheOldFile) {
  write("DROMEL.DAT", "old records");
  os::DataFile data;
  ASSERT_EQ(open_locked(path("DROMEL.DAT").c_str(), data, [] {}), 0);
  // Another program reads it and lets others read, but not replace it.
  const HANDLE reader = CreateFileW((folder_ / "DROMEL.DAT").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  os::Error error;
  os::CommitStep step{};
  put_in_place(data, "new records", error, step);
  CloseHandle(reader);
  EXPECT_EQ(os::reason(error), "in use by another program");
  EXPECT_EQ(step, os::CommitStep::replace);
  EXPECT_EQ(read_all(folder_ / "DROMEL.DAT"), "old records");
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"DROMEL.DAT"});
}

TEST_F(WindowsLayerTest, ADataFileMadeForAFailedRunIsRemoved) {
  os::DataFile data;
  ASSERT_EQ(open_locked(path("DROMEL.DAT").c_str(), data, [] {}), 0);
  EXPECT_TRUE(data.created());
  EXPECT_TRUE(fs::exists(folder_ / "DROMEL.DAT"));
  // Taken back while still open, as a failing run does, and gone once let go.
  EXPECT_TRUE(os::abandon_run());
  os::release(data);
  EXPECT_FALSE(fs::exists(folder_ / "DROMEL.DAT"));
}

TEST_F(WindowsLayerTest, ALongNameReachesTheSystemAsALiteralPath) {
  // Plain where the full path fits in MAX_PATH, its end included; past it,
  // the full path after \\?\ (or \\?\UNC\ for a share), which Windows
  // takes whatever its long-path setting.
  const std::wstring folder = folder_.wstring();
  const std::wstring deep = folder + L"\\" + std::wstring(130, L'd') + L"\\" + std::wstring(130, L'e');
  wchar_t current[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, current), 0u);
  const std::wstring relative = std::wstring(130, L'r') + L"\\" + std::wstring(130, L's');
  const std::wstring share = L"\\\\server\\share\\" + std::wstring(250, L'u');
  const struct {
    std::wstring name, given;
  } cases[] = {
      {folder + L"\\A.TXT", folder + L"\\A.TXT"},
      {L"A.TXT", L"A.TXT"},
      {L"NUL", L"NUL"},
      {deep + L"\\A.TXT", L"\\\\?\\" + deep + L"\\A.TXT"},
      {deep + L"/x/../A.TXT", L"\\\\?\\" + deep + L"\\A.TXT"},
      {L"\\\\?\\" + deep + L"\\A.TXT", L"\\\\?\\" + deep + L"\\A.TXT"},
      {relative, L"\\\\?\\" + (fs::path(current) / relative).wstring()},
      {share, L"\\\\?\\UNC\\server\\share\\" + std::wstring(250, L'u')},
  };
  for (const auto& c : cases) EXPECT_EQ(os::system_name(c.name), c.given) << os::utf8_name(c.name);

  // A file made, found and listed by such a name; removed by it too, as the
  // C++ library's own removal cannot.
  const std::wstring made[] = {deep.substr(0, deep.size() - 131), deep};
  struct RemovedAfterwards {
    const std::wstring (&made)[2];
    ~RemovedAfterwards() {
      DeleteFileW(os::system_name(made[1] + L"\\A.TXT").c_str());
      RemoveDirectoryW(os::system_name(made[1]).c_str());
      RemoveDirectoryW(os::system_name(made[0]).c_str());
    }
  } removed_afterwards{made};
  for (const std::wstring& folder_made : made) {
    ASSERT_TRUE(CreateDirectoryW(os::system_name(folder_made).c_str(), nullptr));
  }
  const std::string in_deep = os::utf8_name(deep) + "\\";
  write(in_deep + "A.TXT", "long");
  os::File file;
  ASSERT_EQ(os::open_list((in_deep + "A.TXT").c_str(), file), 0);
  EXPECT_EQ(read(file), "long");
  file.reset();
  EXPECT_EQ(os::list_names(in_deep + "*.*"), std::vector<std::string>{in_deep + "A.TXT"});
}

TEST_F(WindowsLayerTest, LeftoversAreFoundWhateverTheirCase) {
  for (const char* name : {"DROMEL.DAT", "DROMEL.DAT.dromel~new~1~0123456789abcdef",
                           "dromel.dat.dromel~new~2~0123456789abcdef", "Dromel.Dat.dromel~old~3~0123456789abcdef",
                           "DROMEL.DAT.dromel~new~kept", "OTHER.dromel~new~4~0123456789abcdef"}) {
    write(name, "x");
  }
  os::DataFile data;
  ASSERT_EQ(open_locked(path("DROMEL.DAT").c_str(), data, [] {}), 0);
  os::remove_leftovers(data, {});
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"DROMEL.DAT", "DROMEL.DAT.dromel~new~kept",
                                                         "OTHER.dromel~new~4~0123456789abcdef"}));
}

void discard_and_stop(int status) {
  os::abandon_run();
  os::exit_now(status);
}

TEST_F(WindowsLayerTest, AStopWhileTheNewFileIsWrittenRemovesIt) {
  write("DROMEL.DAT", "old records");
  EXPECT_EXIT(
      {
        os::on_stop(discard_and_stop);
        os::DataFile data;
        if (open_locked(path("DROMEL.DAT").c_str(), data, [] {}) != 0) std::exit(1);
        os::NewFile replacement;
        if (replacement.create(data) != 0) std::exit(2);
        if (replacement.write(std::as_bytes(std::span("new", 3))) != 0) std::exit(3);
        // The stop comes on its own thread while the new file is still open.
        std::thread([] { os::on_console_event(CTRL_BREAK_EVENT); }).join();
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      testing::ExitedWithCode(130), "");
  EXPECT_EQ(read_all(folder_ / "DROMEL.DAT"), "old records");
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"DROMEL.DAT"});
}

}  // namespace

namespace {

TEST(Wildcards, MatchAsDosAndWindowsMatchThem) {
  const struct {
    const wchar_t* pattern;
    const wchar_t* name;
    bool matches;
  } cases[] = {
      {L"*.TXT", L"A.TXT", true},
      {L"*.TXT", L"A.TXT1", false},
      {L"*.TXT", L"A.B.TXT", true},
      {L"*.TXT", L"README", false},
      {L"*", L"README", true},
      {L"*", L"A.B", true},
      // A name without an extension has an empty one.
      {L"*.*", L"README", true},
      {L"*.*", L"A.TXT", true},
      {L"*.*", L"A.B.C", true},
      {L"NOTES.*", L"NOTES", true},
      {L"NOTES.*", L"NOTES.DOC", true},
      {L"NOTES.*", L"NOTESX", false},
      {L"NOTES.", L"NOTES", true},
      {L"*.", L"README", true},
      {L"*.", L"A.TXT", false},
      {L"*.TXT.*", L"A.TXT", true},
      {L"*.TXT.*", L"A.TXT.BAK", true},
      {L"A.B.*", L"A.B", true},
      {L"NOTES.???", L"NOTES", true},
      {L"*.D", L"README", false},
      // ? is one character but a dot, or none before the name's dot or end.
      {L"?.TXT", L"A.TXT", true},
      {L"C?.TXT", L"C1.TXT", true},
      {L"C?.TXT", L"C.TXT", true},
      {L"C?.TXT", L"C10.TXT", false},
      {L"C??.TXT", L"C1.TXT", true},
      {L"A?B", L"A.B", false},
      {L"A?B", L"AXB", true},
      {L"A?", L"A", true},
      {L"????????", L"A.TXT", false},
      {L"????????.???", L"A.TXT", true},
      {L"S?B", L"SUB", true},
      {L"*B*", L"A.TXT.BAK", true},
      {L"", L"", true},
      {L"", L"A", false},
      {L"**.*", L"README", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::wildcard_matches(c.pattern, c.name), c.matches)
        << os::utf8_name(c.pattern) << " against " << os::utf8_name(c.name);
  }
}

TEST_F(WindowsLayerTest, WildcardsMatchTheNamesOfTheFolder) {
  for (const char* name : {"b.txt", "A.TXT", "a.txt.bak", "C10.TXT", "c2.txt", "NOTES.DOC", "NOTES", "README",
                           "HIDDEN.TXT"}) {
    write(name, "");
  }
  ASSERT_TRUE(SetFileAttributesW((folder_ / "HIDDEN.TXT").c_str(), FILE_ATTRIBUTE_HIDDEN));
  fs::create_directories(folder_ / "sub");
  const std::string in = path("") + "\\";
  // The same folder as a literal path, where a doubled \ would be a name's.
  const std::string literal = '\\' + std::string("\\?\\") + path("");
  const struct {
    std::string pattern;
    std::vector<std::string> names;
  } cases[] = {
      // In the order of the names in one case; hidden files left out; the
      // short 8.3 names ("A~1.TXT" for a.txt.bak) never matched.
      {in + "*.TXT", {in + "A.TXT", in + "b.txt", in + "C10.TXT", in + "c2.txt"}},
      {in + "?.txt", {in + "A.TXT", in + "b.txt"}},
      {in + "c*", {in + "C10.TXT", in + "c2.txt"}},
      {in + "*.txt.*", {in + "A.TXT", in + "a.txt.bak", in + "b.txt", in + "C10.TXT", in + "c2.txt"}},
      {in + "s?b", {in + "sub"}},
      {in + "*b*", {in + "a.txt.bak", in + "b.txt", in + "sub"}},
      {in + "*.*",
       {in + "A.TXT", in + "a.txt.bak", in + "b.txt", in + "C10.TXT", in + "c2.txt", in + "NOTES", in + "NOTES.DOC",
        in + "README", in + "sub"}},
      {in + "notes.*", {in + "NOTES", in + "NOTES.DOC"}},
      {in + "*.", {in + "NOTES", in + "README", in + "sub"}},
      // After the prefix of a literal path, as after none.
      {literal + "?.txt", {literal + "A.TXT", literal + "b.txt"}},
      {literal + "missing\\*", {literal + "missing\\*"}},
      // Kept as typed: nothing matched, a wildcard in the folder's part, none at all.
      {in + "*.XLS", {in + "*.XLS"}},
      {in + "s*\\A.TXT", {in + "s*\\A.TXT"}},
      {in + "A.TXT", {in + "A.TXT"}},
      {in + "missing\\*", {in + "missing\\*"}},
  };
  for (const auto& c : cases) EXPECT_EQ(os::list_names(c.pattern), c.names) << c.pattern;
}

TEST_F(WindowsLayerTest, OnlyStandardInputsOwnHandlesAreStandardInput) {
  os::File input, again, device;
  ASSERT_EQ(os::open_standard_input(input), 0);
  ASSERT_EQ(os::open_standard_input(again), 0);
  ASSERT_EQ(os::open_list("NUL", device), 0);
  os::FileInfo input_info, again_info, device_info;
  ASSERT_EQ(os::file_info(input, input_info), 0);
  ASSERT_EQ(os::file_info(again, again_info), 0);
  ASSERT_EQ(os::file_info(device, device_info), 0);
  EXPECT_FALSE(device_info.regular);
  EXPECT_NE(device_info.id, input_info.id);
  // Standard input opened twice is one file, whatever it is.
  EXPECT_EQ(again_info.id, input_info.id);
}

}  // namespace
