// A read-only file tree built into the program: a table from exact file
// names ("scenarios/x.json") to bytes. Names are looked up exactly as
// stored; nothing is ever resolved against a disk folder, so no name can
// reach outside the tree.
//
// Thread-safety: immutable after construction; any thread may read it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

// One file of a generated table: its slash-separated name and its bytes.
struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  size_t size;
};

struct DirEntry {
  std::string Name;  // the last name segment
  bool IsDir = false;
};

class EmbeddedFS {
 public:
  // A tree over static data (generated tables); the bytes are not copied.
  EmbeddedFS(const EmbeddedFile* files, size_t count);
  // A tree that owns its files (tests, generated content).
  explicit EmbeddedFS(std::map<std::string, std::string> files);

  // The bytes of the file with exactly this name, or nullopt.
  std::optional<std::string_view> ReadFile(std::string_view name) const;
  // The size of a file, or nullopt.
  std::optional<size_t> Size(std::string_view name) const;
  // Up to n bytes of a file from an offset (empty past the end); nullopt for
  // an unknown file.
  std::optional<std::string_view> ReadAt(std::string_view name, size_t offset, size_t n) const;

  // The entries directly inside a folder ("" or "." is the root), sorted by
  // name; a folder the tree does not hold gives *err
  // "open DIR: file does not exist".
  std::optional<std::vector<DirEntry>> ReadDir(std::string_view dir, std::string* err) const;

  // Every file name in byte order.
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  std::shared_ptr<const std::map<std::string, std::string>> owned_;
};

}  // namespace runtime
