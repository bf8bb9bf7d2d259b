// Random-access sources and the buffered section reader over them.
#include "gitwire/pack.hpp"
#include "gitwire/pack_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace gitwire {

namespace {

class ViewAccess : public RandomAccess {
 public:
  explicit ViewAccess(std::string_view bytes) : bytes_(bytes) {}
  Status ReadAt(uint64_t pos, char* out, size_t n, size_t* got) const override {
    *got = 0;
    if (pos >= bytes_.size()) return Status::OK();
    *got = std::min<uint64_t>(n, bytes_.size() - pos);
    std::memcpy(out, bytes_.data() + pos, *got);
    return Status::OK();
  }
  std::optional<std::string_view> Contiguous() const override { return bytes_; }

 protected:
  std::string_view bytes_;
};

class OwnedAccess : public ViewAccess {
 public:
  explicit OwnedAccess(std::string bytes) : ViewAccess({}), owned_(std::move(bytes)) { bytes_ = owned_; }

 private:
  std::string owned_;
};

class FileAccess : public RandomAccess {
 public:
  explicit FileAccess(int fd) : fd_(fd) {}
  ~FileAccess() override { ::close(fd_); }
  Status ReadAt(uint64_t pos, char* out, size_t n, size_t* got) const override {
    *got = 0;
    while (*got < n) {
      const uint64_t at = pos + *got;
      if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return Status::OK();
      const ssize_t r = ::pread(fd_, out + *got, n - *got, static_cast<off_t>(at));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Status::IOError(std::string("read: ") + std::strerror(errno));
      if (r == 0) break;
      *got += static_cast<size_t>(r);
    }
    return Status::OK();
  }

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<const RandomAccess> MemorySource(std::string bytes) {
  return std::make_shared<OwnedAccess>(std::move(bytes));
}

std::shared_ptr<const RandomAccess> ViewSource(std::string_view bytes) {
  return std::make_shared<ViewAccess>(bytes);
}

Result<FileSource> OpenFileSource(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::IOError("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Status::IOError("stat " + path + ": " + std::strerror(e));
  }
  try {
    return FileSource{std::make_shared<FileAccess>(fd), static_cast<int64_t>(st.st_size)};
  } catch (...) {
    ::close(fd);
    return Status::OutOfMemory("open " + path + ": out of memory");
  }
}

Status readAtFull(const RandomAccess& src, uint64_t pos, uint64_t n, std::string& out) {
  out.clear();
  if (auto view = src.Contiguous()) {
    if (n == 0) return Status::OK();
    if (pos >= view->size()) return Status::Corruption("EOF");
    if (view->size() - pos < n) return Status::Corruption("unexpected EOF");
    out.assign(view->substr(pos, n));
    return Status::OK();
  }
  constexpr uint64_t kStep = uint64_t{1} << 20;
  while (out.size() < n) {
    const uint64_t want = std::min(n - out.size(), kStep);
    const size_t have = out.size();
    out.resize(have + want);
    size_t got = 0;
    Status st = src.ReadAt(pos + have, out.data() + have, want, &got);
    out.resize(have + got);
    if (!st.ok()) return st;
    if (got < want) return Status::Corruption(out.empty() ? "EOF" : "unexpected EOF");
  }
  return Status::OK();
}

sectionReaderByteReader::sectionReaderByteReader(const RandomAccess& src, int64_t pos, int64_t end)
    : src_(src), next_(pos), end_(end) {
  if (auto view = src.Contiguous()) {
    // Read in place: the whole section is the buffer.
    const auto size = static_cast<int64_t>(view->size());
    const int64_t stop = std::min(end_, size);
    if (pos >= 0 && pos < stop) {
      buf_ = view->data() + pos;
      tail_ = static_cast<size_t>(stop - pos);
      taken_ = stop - pos;
    }
    next_ = end_;  // nothing more to fetch
  }
}

bool sectionReaderByteReader::Fill(Status* st) {
  *st = Status::OK();
  if (avail() > 0) return true;
  if (next_ < 0 || next_ >= end_) return false;
  const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof(own_), end_ - next_));
  size_t got = 0;
  *st = src_.ReadAt(static_cast<uint64_t>(next_), own_, want, &got);
  if (!st->ok()) return false;
  if (got == 0) {
    next_ = end_;
    return false;
  }
  buf_ = own_;
  head_ = 0;
  tail_ = got;
  next_ += static_cast<int64_t>(got);
  taken_ += static_cast<int64_t>(got);
  return true;
}

Status sectionReaderByteReader::ReadByte(unsigned char* b) {
  Status st;
  if (!Fill(&st)) return st.ok() ? Status::Corruption("EOF") : st;
  *b = static_cast<unsigned char>(buf_[head_++]);
  return Status::OK();
}

Status sectionReaderByteReader::ReadFull(char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    Status st;
    if (!Fill(&st)) {
      if (!st.ok()) return st;
      return Status::Corruption(done == 0 ? "EOF" : "unexpected EOF");
    }
    const size_t k = std::min(n - done, avail());
    std::memcpy(out + done, data(), k);
    Consume(k);
    done += k;
  }
  return Status::OK();
}

}  // namespace gitwire
