// Reading the payloads of put --file and put KEY -, and reserving the standard descriptors.
#include "host/input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ormix::host {
namespace {

// Closes a file descriptor when it goes out of scope.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// Reads `fd` to its end into `bytes`, at most kMaxFileBytes + 1 bytes (one past the limit
// tells a payload too large). The first buffer holds `expected` bytes and one more. A
// descriptor that has nothing to read yet (EAGAIN) is waited on. Returns 0, or the errno of
// the read or wait that failed.
int read_to_end(int fd, std::size_t expected, std::vector<std::uint8_t>& bytes) {
  constexpr std::size_t kLimit = kMaxFileBytes + 1;
  bytes.resize(std::min<std::size_t>(expected + 1, kLimit));
  std::size_t size = 0;
  while (size < kLimit) {
    if (size == bytes.size()) bytes.resize(std::min<std::size_t>(2 * size, kLimit));
    ssize_t n = ::read(fd, bytes.data() + size, bytes.size() - size);
    if (n > 0) {
      size += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    // A non-blocking pipe or terminal whose writer has not written yet: the end is yet to come
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return errno;
    if (ready.revents & POLLNVAL) return EBADF;
  }
  bytes.resize(size);
  return 0;
}

// Why the standard input cannot be read, for the errno `error`.
std::string standard_input_reason(int error) {
  if (error == EBADF) return "it is closed or not open for reading";
  if (error == EISDIR) return "it is a directory";
  return std::strerror(error);
}

}  // namespace

Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
  // Opened without blocking, so that a FIFO without a writer is refused rather than waited on
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail("put: cannot read {}: {}", path, std::strerror(errno));
  FileCloser closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail("put: cannot read {}: {}", path, std::strerror(errno));
  if (S_ISDIR(info.st_mode)) return fail("put: cannot read {}: it is a directory", path);
  if (!S_ISREG(info.st_mode)) return fail("put: cannot read {}: it is not a regular file", path);
  const auto too_large = [&path] {
    return fail("put: cannot read {}: it is larger than {} MiB, the most that put --file takes",
                path, kMaxFileBytes >> 20);
  };
  if (static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes) return too_large();

  // Read to the end, which may come before or after the size seen above
  std::vector<std::uint8_t> bytes;
  if (int error = read_to_end(fd, static_cast<std::size_t>(info.st_size), bytes)) {
    return fail("put: cannot read {}: {}", path, std::strerror(error));
  }
  if (bytes.size() > kMaxFileBytes) return too_large();
  return bytes;
}

Result<std::vector<std::uint8_t>> read_standard_input(int fd) {
  const auto cannot_read = [](int error) {
    return fail("put: cannot read the standard input: {}", standard_input_reason(error));
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return cannot_read(errno);
  if (S_ISDIR(info.st_mode)) return cannot_read(EISDIR);
  // A terminal is a character device; a socket is what some programs give as a pipe
  if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode) && !S_ISCHR(info.st_mode) &&
      !S_ISSOCK(info.st_mode)) {
    return fail("put: cannot read the standard input: it is not a file, a pipe, a socket or a "
                "terminal");
  }

  // A regular file is read from where its offset stands, which may be past its start
  std::size_t expected = 64 << 10;
  if (S_ISREG(info.st_mode)) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    expected = static_cast<std::size_t>(std::clamp<std::int64_t>(
        info.st_size - std::max<off_t>(at, 0), 0, static_cast<std::int64_t>(kMaxFileBytes)));
  }
  std::vector<std::uint8_t> bytes;
  if (int error = read_to_end(fd, expected, bytes)) return cannot_read(error);
  if (bytes.size() > kMaxFileBytes) {
    return fail("put: the standard input is larger than {} MiB, the most that put KEY - takes",
                kMaxFileBytes >> 20);
  }
  return bytes;
}

void reserve_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open, so open() takes `fd` itself
    int null = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace ormix::host
