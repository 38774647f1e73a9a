#include "store/UploadFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "store/Database.h"

namespace gatewaysim {
namespace {

[[noreturn]] void Fail(const std::string& what, int error) {
  throw DatabaseError(what + ": " + std::strerror(error),
                      error == ENOSPC ? SQLITE_FULL : SQLITE_IOERR);
}

}  // namespace

UploadFolder::UploadFolder(const std::string& path) : path_(path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    Fail("cannot make \"" + path + "\"", errno);
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) Fail("cannot open the upload folder \"" + path + "\"", errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || ((st.st_mode & 077) != 0 && ::fchmod(fd_, 0700) != 0)) {
    const int error = errno;
    ::close(fd_);
    Fail("cannot make the upload folder \"" + path + "\" private", error);
  }
}

UploadFolder::~UploadFolder() { ::close(fd_); }

bool UploadFolder::IsFileName(std::string_view name) {
  return name.size() == 32 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

int UploadFolder::Create(const std::string& name) {
  if (!IsFileName(name)) throw DatabaseError("not an upload file name");
  const int fd =
      ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) Fail("cannot make an upload file in \"" + path_ + "\"", errno);
  ::flock(fd, LOCK_EX);  // a new file: nobody else holds it
  return fd;
}

int UploadFolder::Open(const std::string& name) const {
  if (!IsFileName(name)) return -1;
  return ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

void UploadFolder::Remove(const std::string& name) noexcept {
  if (IsFileName(name)) ::unlinkat(fd_, name.c_str(), 0);
}

void UploadFolder::Sync() const {
  if (::fsync(fd_) != 0) Fail("cannot flush the upload folder \"" + path_ + "\"", errno);
}

void UploadFolder::RemoveStrays(const std::function<bool(const std::string&)>& known) {
  const int listed = ::dup(fd_);
  if (listed < 0) return;
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(listed));
  if (!dir) {
    ::close(listed);
    return;
  }
  ::rewinddir(dir.get());  // the offset is shared with the folder's own descriptor
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (IsFileName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  const std::time_t now = std::time(nullptr);
  for (const std::string& name : names) {
    if (known(name)) continue;
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime > 60 &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && !known(name)) {
      ::unlinkat(fd_, name.c_str(), 0);
    }
    ::close(fd);
  }
}

}  // namespace gatewaysim
