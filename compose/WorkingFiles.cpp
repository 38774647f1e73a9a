/*
 * Names working files by the local clock and writes encoded text to them through POSIX
 * descriptors. WriteWorkingFile ties the helpers together: one clock reading gives the stem,
 * Numbered and JoinPath make the path, the directory is created, and the descriptor is then
 * opened, filled by WriteAll and closed by hand. Fail turns a failed system call into a
 * WorkingFileError with the path and the reason. The two folder lookups compute a path and create
 * nothing.
 */
#include "WorkingFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

namespace compose {

namespace {

// An open file descriptor with one owner.
struct FdCloser {
  // A negative value means no open file. The result of close is dropped here, so a caller that
  // must know it closes the descriptor itself.
  void operator()(int* fd) const {
    if (*fd >= 0) ::close(*fd);
    delete fd;
  }
};
using OwnedFd = std::unique_ptr<int, FdCloser>;

// errno comes in as an argument, so building the message cannot overwrite it.
[[noreturn]] void Fail(const char* what, const std::string& path, int error) {
  throw WorkingFileError(std::string(what) + " \"" + path + "\": " + std::strerror(error));
}

void WriteAll(int fd, const std::string& bytes, const std::string& path) {
  std::size_t done = 0;
  // write may take fewer bytes than it is given: of 10 bytes it may take 4, and the next call then
  // starts at offset 4 with 6 left.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("Cannot write file", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

// "name.ext" becomes "name-N.ext".
std::string Numbered(std::string_view stem, std::string_view extension, int n) {
  std::string name(stem);
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict, GCC bug 105329)
  // on "literal" + std::string in optimised builds.
  if (n > 0) name.append("-").append(std::to_string(n));
  return name + std::string(extension);
}

}  // namespace

std::string WorkingFileName(std::chrono::system_clock::time_point time,
                            std::string_view extension) {
  const auto sinceEpoch = time.time_since_epoch();
  // floor rounds down even before 1970, which keeps millis within 0 to 999: 1 ms before the epoch
  // gives second -1 and millis 999.
  const std::time_t seconds =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(sinceEpoch).count());
  const long millis = static_cast<long>((std::chrono::floor<std::chrono::milliseconds>(sinceEpoch) -
                                         std::chrono::floor<std::chrono::seconds>(sinceEpoch))
                                            .count());
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d%03ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
  return stamp + std::string(extension);
}

std::string JoinPath(const std::string& directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  if (directory.back() == '/') return directory + std::string(name);
  return directory + "/" + std::string(name);
}

std::string ExecutableDirectory() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", error);
  if (error) return {};
  return exe.parent_path().string();
}

std::string CacheDirectory() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  std::string base = (home != nullptr && home[0] != '\0') ? home : "/";
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  return JoinPath(base, ".cache");
}

std::string WriteWorkingFile(const WorkingFiles& where, std::string_view extension,
                             std::string_view content, const UntTavrel::CodePage& codePage) {
  // The extension is left out here because Numbered puts it after the suffix.
  const std::string stem = WorkingFileName(std::chrono::system_clock::now(), "");
  const bool exclusive = where.naming == WorkingFiles::Naming::Exclusive;
  std::string path = JoinPath(where.directory, Numbered(stem, extension, 0));

  struct stat existing {};
  if (!exclusive && ::stat(path.c_str(), &existing) == 0 && std::remove(path.c_str()) != 0)
    Fail("Cannot delete", path, errno);
  std::error_code error;
  std::filesystem::create_directories(where.directory, error);
  if (error || !std::filesystem::is_directory(where.directory, error))
    throw WorkingFileError("Cannot create directory \"" + where.directory + "\"");

  OwnedFd fd(new int(-1));
  if (exclusive) {
    // A bounded search: a name taken a thousand times over is a fault, not
    // a race.
    for (int n = 0; n < 1000; ++n) {
      path = JoinPath(where.directory, Numbered(stem, extension, n));
      *fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      // EEXIST alone moves on to the next suffix; another error ends the search, with errno kept
      // for the check below.
      if (*fd >= 0 || errno != EEXIST) break;
    }
  } else {
    *fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (*fd < 0) Fail("Cannot create file", path, errno);
  WriteAll(*fd, codePage.Encode(content), path);
  // Ownership is given up before the close, so that its result can be checked (a write error may
  // surface only then) and FdCloser does not close the same number again.
  const int descriptor = *fd;
  *fd = -1;
  if (::close(descriptor) != 0) Fail("Cannot write file", path, errno);
  return path;
}

}  // namespace compose
