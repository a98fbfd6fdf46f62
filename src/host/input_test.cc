// Tests of reading payloads: the standard input of every kind that put KEY - takes or refuses,
// a non-blocking pipe whose writer pauses, the size limit, and the standard descriptors kept
// off the tool's own use.
#include "host/input.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ormix::host {
namespace {

using namespace std::chrono_literals;

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A pipe whose ends close with it.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    if (::pipe(ends) == 0) read = ends[0], write = ends[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// A file of the test's own, removed at the end.
class InputFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ormix_input_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(InputFilesTest, ReadsEveryKindOfStandardInputToItsEnd) {
  // A regular file, from where its offset stands
  int file = ::open(write("payload", std::string("skip:line\n\0\xff", 12)).c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::lseek(file, 5, SEEK_SET), 5);
  auto from_file = read_standard_input(file);
  ::close(file);
  ASSERT_TRUE(from_file) << from_file.error().message();
  EXPECT_EQ(text_of(*from_file), std::string("line\n\0\xff", 7));

  // A pipe whose writer has closed it
  Pipe pipe;
  ASSERT_EQ(::write(pipe.write, "piped", 5), 5);
  pipe.close_write();
  auto from_pipe = read_standard_input(pipe.read);
  ASSERT_TRUE(from_pipe) << from_pipe.error().message();
  EXPECT_EQ(text_of(*from_pipe), "piped");

  // A socket, as some programs give their children for a pipe
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  ASSERT_EQ(::write(sockets[1], "socket", 6), 6);
  ::close(sockets[1]);
  auto from_socket = read_standard_input(sockets[0]);
  ::close(sockets[0]);
  ASSERT_TRUE(from_socket) << from_socket.error().message();
  EXPECT_EQ(text_of(*from_socket), "socket");

  // A character device: /dev/null is an empty payload
  int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  auto from_null = read_standard_input(null);
  ::close(null);
  ASSERT_TRUE(from_null) << from_null.error().message();
  EXPECT_EQ(text_of(*from_null), "");
}

// A non-blocking pipe with nothing to read yet (EAGAIN) is waited on: only its end ends the
// payload, however often the writer pauses.
TEST(InputTest, WaitsOnANonBlockingPipeUntilItsEnd) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.read, F_SETFL, ::fcntl(pipe.read, F_GETFL) | O_NONBLOCK), 0);
  std::thread writer([&pipe] {
    for (const char* part : {"first ", "second ", "third"}) {
      std::this_thread::sleep_for(100ms);
      (void)!::write(pipe.write, part, std::strlen(part));
    }
    pipe.close_write();
  });
  auto bytes = read_standard_input(pipe.read);
  writer.join();
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(text_of(*bytes), "first second third");
}

TEST_F(InputFilesTest, RefusesWhatCannotBeRead) {
  const std::string prefix = "put: cannot read the standard input: ";
  const int closed = 999;
  ASSERT_EQ(::fcntl(closed, F_GETFD), -1);
  int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  int written = ::open(write("out", "").c_str(), O_WRONLY);
  ASSERT_GE(written, 0);
  int event = ::eventfd(0, 0);
  ASSERT_GE(event, 0);
  const struct {
    const char* name;
    int fd;
    std::string message;
  } cases[] = {
      {"closed", closed, prefix + "it is closed or not open for reading"},
      {"open for writing only", written, prefix + "it is closed or not open for reading"},
      {"a folder", folder, prefix + "it is a directory"},
      {"an eventfd", event, prefix + "it is not a file, a pipe, a socket or a terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = read_standard_input(c.fd);
    ASSERT_FALSE(bytes) << text_of(*bytes);
    EXPECT_EQ(bytes.error().message(), c.message);
  }
  ::close(folder);
  ::close(written);
  ::close(event);
}

// One byte past the limit is refused, the limit itself taken, from a pipe as from a file.
TEST_F(InputFilesTest, TakesAtMostTheLimit) {
  std::signal(SIGPIPE, SIG_IGN);  // a writer past the reader's end fails instead
  for (std::uint64_t size : {kMaxFileBytes, kMaxFileBytes + 1}) {
    SCOPED_TRACE(size);
    Pipe pipe;
    std::thread writer([&pipe, size] {
      std::string chunk(std::size_t{1} << 20, 'x');
      for (std::uint64_t left = size; left > 0;) {
        auto n = ::write(pipe.write, chunk.data(), std::min<std::uint64_t>(left, chunk.size()));
        if (n <= 0) break;  // the reader stopped
        left -= static_cast<std::uint64_t>(n);
      }
      pipe.close_write();
    });
    auto bytes = read_standard_input(pipe.read);
    pipe.close_read();
    writer.join();
    if (size == kMaxFileBytes) {
      ASSERT_TRUE(bytes) << bytes.error().message();
      EXPECT_EQ(bytes->size(), kMaxFileBytes);
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().message(),
                "put: the standard input is larger than 64 MiB, the most that put KEY - takes");
    }
  }
  std::string big = write("big", std::string(kMaxFileBytes + 1, 'x'));
  int file = ::open(big.c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  auto from_file = read_standard_input(file);
  ::close(file);
  ASSERT_FALSE(from_file);
  EXPECT_EQ(from_file.error().message(),
            "put: the standard input is larger than 64 MiB, the most that put KEY - takes");
}

// Descriptors 0 to 2 closed at start are taken by /dev/null, opened so that using them fails as
// before; an open one is left alone. Run in a child process, whose exit status tells which
// check failed.
TEST(InputTest, ReservesTheClosedStandardDescriptors) {
  Pipe output;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(output.write, STDOUT_FILENO);
    ::close(STDIN_FILENO);
    ::close(STDERR_FILENO);
    reserve_standard_descriptors();
    if ((::fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE) != O_WRONLY) _exit(10);
    if ((::fcntl(STDERR_FILENO, F_GETFL) & O_ACCMODE) != O_RDONLY) _exit(11);
    if (::write(STDERR_FILENO, "x", 1) != -1 || errno != EBADF) _exit(12);
    // The next descriptor opened is none of the standard ones
    if (::eventfd(0, 0) <= STDERR_FILENO) _exit(13);
    auto bytes = read_standard_input();
    if (bytes || bytes.error().message() != "put: cannot read the standard input: it is closed "
                                            "or not open for reading") {
      _exit(14);
    }
    // The open output is still the pipe
    if (::write(STDOUT_FILENO, "kept", 4) != 4) _exit(15);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  output.close_write();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  char kept[8] = {};
  EXPECT_EQ(::read(output.read, kept, sizeof kept), 4);
  EXPECT_STREQ(kept, "kept");
}

}  // namespace
}  // namespace ormix::host
