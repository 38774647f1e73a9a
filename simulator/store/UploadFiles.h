// The folder beside a database file where uploaded files are kept, one file
// per upload, named by the upload's token (never by anything the client
// sent). The folder is mode 700, each file mode 600.
//
// Why files beside the database rather than SQLite's incremental BLOB I/O:
// a blob's size is fixed when its row is written (zeroblob), and a file
// part's size is known only at its closing boundary, so a blob would need
// the whole part held first, or chunk rows written under the writer's lock
// while a slow client trickles them in; a file takes each block with one
// write(2) at the disk's speed, holds no lock of the database, and is gone
// with one unlink. The row that names a file is written once the file is
// whole, and only then is the upload answered: what a client was told is
// stored survives a kill as the rows do (the bytes are in the kernel's page
// cache before the row is committed; with --sync full both are flushed).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace gatewaysim {

class UploadFolder {
 public:
  // Opens the folder, making it when it is not there; a folder open to
  // others is made private. Throws DatabaseError when it cannot be made or
  // is not a folder (a link, say).
  explicit UploadFolder(const std::string& path);
  ~UploadFolder();
  UploadFolder(const UploadFolder&) = delete;
  UploadFolder& operator=(const UploadFolder&) = delete;

  // Whether a name is one this folder gives (32 lowercase hex digits).
  static bool IsFileName(std::string_view name);

  // A new file of this name, open for writing and locked (flock) while it
  // is being written, so that another process's clean-up leaves it alone.
  // Throws DatabaseError.
  int Create(const std::string& name);
  // The file open for reading; -1 when there is none.
  int Open(const std::string& name) const;
  void Remove(const std::string& name) noexcept;
  // Flushes the folder itself (a new file's entry), for --sync full.
  void Sync() const;
  // Files no row names (`known` says which do), left by a process killed
  // half-way through an upload: removed, unless another process is
  // writing one (it holds its lock) or it is younger than a minute. A file
  // whose lock is free is asked about again, since its writer may have
  // committed its row and let go meanwhile.
  void RemoveStrays(const std::function<bool(const std::string&)>& known);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace gatewaysim
