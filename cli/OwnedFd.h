// A file descriptor with one owner: closed when the owner goes.
#pragma once

#include <unistd.h>

#include <memory>

namespace cli {

struct FdCloser {
  void operator()(int* fd) const {
    if (*fd >= 0) ::close(*fd);
    delete fd;
  }
};
using OwnedFd = std::unique_ptr<int, FdCloser>;

}  // namespace cli
