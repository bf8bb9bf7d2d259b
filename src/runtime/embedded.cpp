/*
 * Answers lookups and folder listings from one sorted map of full file names to views of bytes
 * stored elsewhere. Folders have no records of their own: ReadDir infers them from the slashes in
 * the names.
 */
#include "runtime/embedded.hpp"

#include <algorithm>

namespace runtime {

EmbeddedFS::EmbeddedFS(const EmbeddedFile* files, size_t count) {
  // emplace keeps the first of two entries with the same name.
  for (size_t i = 0; i < count; ++i)
    files_.emplace(files[i].name, std::string_view(reinterpret_cast<const char*>(files[i].data), files[i].size));
}

EmbeddedFS::EmbeddedFS(std::map<std::string, std::string> files)
    : owned_(std::make_shared<const std::map<std::string, std::string>>(std::move(files))) {
  // The views point into the map behind owned_, which copies of the tree share, so their views
  // stay valid too.
  for (const auto& [name, bytes] : *owned_) files_.emplace(name, std::string_view(bytes));
}

std::optional<std::string_view> EmbeddedFS::ReadFile(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::optional<size_t> EmbeddedFS::Size(std::string_view name) const {
  auto f = ReadFile(name);
  if (!f) return std::nullopt;
  return f->size();
}

std::optional<std::string_view> EmbeddedFS::ReadAt(std::string_view name, size_t offset, size_t n) const {
  auto f = ReadFile(name);
  if (!f) return std::nullopt;
  // substr throws when the offset is beyond the size; n is clipped to what remains.
  if (offset >= f->size()) return std::string_view();
  return f->substr(offset, n);
}

std::optional<std::vector<DirEntry>> EmbeddedFS::ReadDir(std::string_view dir, std::string* err) const {
  std::string prefix;
  if (!dir.empty() && dir != ".") {
    prefix = std::string(dir);
    prefix += '/';
  }
  std::vector<DirEntry> out;
  // Names with a common prefix are adjacent in byte order, so the first mismatch ends the scan.
  for (auto it = files_.lower_bound(prefix); it != files_.end(); ++it) {
    std::string_view name = it->first;
    if (name.compare(0, prefix.size(), prefix) != 0) break;
    std::string_view rest = name.substr(prefix.size());
    const size_t slash = rest.find('/');
    DirEntry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    if (e.Name.empty()) continue;
    if (!out.empty() && out.back().Name == e.Name) continue;  // more files of one sub-folder
    out.push_back(std::move(e));
  }
  // An empty root is an empty list, not an error.
  if (out.empty() && !prefix.empty()) {
    if (err) *err = "open " + std::string(dir) + ": file does not exist";
    return std::nullopt;
  }
  // Map order compares whole paths: "a.json" precedes "a/x" because '.' sorts before '/', yet
  // entry "a" must precede "a.json".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return out;
}

std::vector<std::string> EmbeddedFS::Names() const {
  std::vector<std::string> out;
  out.reserve(files_.size());
  for (const auto& kv : files_) out.push_back(kv.first);
  return out;
}

}  // namespace runtime
