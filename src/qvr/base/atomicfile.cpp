/*
 * Replaces a file by writing a uniquely named temporary beside it, flushing it, setting its mode,
 * then either renaming it over the target or hard-linking it into place only when no target
 * exists. TempFile closes the descriptor and unlinks the temporary name on every exit, including
 * throws. write_json serialises with two-space indentation and delegates to write_text. read_text
 * returns the whole contents, or nothing when the file cannot be read.
 */
#include "qvr/base/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <sodium.h>

namespace qvr {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

std::string random_part() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  std::string out;
  // sizeof counts the terminating NUL, so the draw covers exactly the 37 letters.
  for (int i = 0; i < 8; ++i) out += alphabet[randombytes_uniform(sizeof alphabet - 1)];
  return out;
}

// The descriptor and the temporary name are released on every path.
struct TempFile {
  fs::path path;
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

bool write_text(const fs::path& path, std::string_view text, std::optional<fs::perms> mode,
                Existing existing) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  fs::create_directories(folder);

  TempFile tmp;
  // O_EXCL makes a name collision fail with EEXIST, which retries with a fresh random part; any
  // other error, or EEXIST on the eighteenth attempt, throws. The path is cleared first so the
  // destructor never unlinks a file it did not create.
  for (int attempt = 0; tmp.fd < 0; ++attempt) {
    tmp.path = folder / ("." + path.filename().string() + "." + random_part() + ".tmp");
    tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (tmp.fd < 0) {
      int err = errno;
      if (err != EEXIST || attempt > 16) {
        tmp.path.clear();
        fail("cannot create temporary file", path, err);
      }
    }
  }
  const char* data = text.data();
  size_t left = text.size();
  // write may store fewer bytes than asked, so the loop advances by n until every byte is written,
  // retrying on EINTR.
  while (left > 0) {
    ssize_t n = ::write(tmp.fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", tmp.path, errno);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(tmp.fd) != 0) fail("cannot flush", tmp.path, errno);
  // The mode is set before the rename so the target never exists with a wider one.
  if (mode) ::fchmod(tmp.fd, static_cast<mode_t>(*mode));
  if (::close(tmp.fd) != 0) {
    // Marked closed before throwing so the destructor does not close the descriptor a second time.
    tmp.fd = -1;
    fail("cannot close", tmp.path, errno);
  }
  tmp.fd = -1;
  if (existing == Existing::keep) {
    // A link, unlike a rename, never replaces: of racing creators one wins.
    if (::link(tmp.path.c_str(), path.c_str()) != 0) {
      // The existing target is left untouched and the destructor removes the temporary; after a
      // successful link it removes the temporary name too, leaving only the target.
      if (errno == EEXIST) return false;
      fail("cannot create", path, errno);
    }
  } else {
    if (::rename(tmp.path.c_str(), path.c_str()) != 0) fail("cannot replace", path, errno);
    // The temporary name no longer exists after the rename, so the destructor skips the unlink.
    tmp.path.clear();
  }
  // Make the rename itself durable.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool write_json(const fs::path& path, const nlohmann::ordered_json& value, bool ensure_ascii,
                std::optional<fs::perms> mode, Existing existing) {
  return write_text(path, value.dump(2, ' ', ensure_ascii), mode, existing);
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  // An empty file gives an empty string, not nullopt.
  if (in.bad()) return std::nullopt;
  return buf.str();
}

}  // namespace qvr
