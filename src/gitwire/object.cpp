#include "gitwire/object.hpp"

#include "gitwire/text.hpp"
#include "gitwire/zlib.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace gitwire {

namespace {

std::string Header(std::string_view kind, size_t size) {
  std::string h;
  h.reserve(kind.size() + 22);
  h.append(kind);
  h += ' ';
  h += std::to_string(size);
  h += '\0';
  return h;
}

// A tree entry name must be one path segment: a flattened path joins names
// with "/", so "a/b", "." or ".." would change the shape of the tree or climb
// out of it, and an empty name would make a path end in "/".
bool IsPathSegment(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool IsDirMode(std::string_view mode) { return mode == "40000" || mode == "040000"; }

// Atoi of a two-byte field: an optional sign and digits; anything else is 0.
int ZoneNumber(std::string_view two) {
  int64_t v = 0;
  if (!text::ParseInt64(two, v, nullptr)) return 0;
  return static_cast<int>(v);
}

}  // namespace

std::string Hash(std::string_view kind, std::string_view body) {
  const text::Digest d = text::Sha1({Header(kind, body.size()), body});
  return text::HexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Result<std::string> Loose(std::string_view kind, std::string_view body) {
  const Status outOfMemory = Status::OutOfMemory("loose object: out of memory");
  try {
    std::string out = zlib::Deflate({Header(kind, body.size()), body}, Z_DEFAULT_COMPRESSION);
    // A zlib stream is never empty: empty means zlib could not allocate its state.
    if (out.empty()) return outOfMemory;
    return out;
  } catch (const std::bad_alloc&) {
    return outOfMemory;
  }
}

Result<Ident> ParseIdent(std::string_view line) {
  try {
    const size_t lt = line.find(" <");
    const size_t gt = line.find("> ");
    if (lt == std::string_view::npos || gt == std::string_view::npos || gt < lt) {
      return Status::Corruption("ident " + text::Quote(line) + ": no <email>");
    }
    Ident id;
    id.name = std::string(line.substr(0, lt));
    id.email = std::string(line.substr(lt + 2, gt - (lt + 2)));
    const std::vector<std::string_view> fields = text::Fields(line.substr(gt + 2));
    if (fields.empty()) return Status::Corruption("ident " + text::Quote(line) + ": no timestamp");
    std::string err;
    if (!text::ParseInt64(fields[0], id.when.unix, &err)) {
      return Status::Corruption("ident " + text::Quote(line) + ": " + err);
    }
    id.when.zone = "UTC";
    if (fields.size() >= 2 && fields[1].size() == 5) {
      const std::string_view tz = fields[1];
      const int32_t hours = ZoneNumber(tz.substr(1, 2));
      const int32_t minutes = ZoneNumber(tz.substr(3, 2));
      int32_t offset = hours * 3600 + minutes * 60;  // |hours|, |minutes| <= 99
      if (tz[0] == '-') offset = -offset;
      id.when.offset = offset;
      id.when.zone = std::string(tz);
    }
    return id;
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory("ident: out of memory");
  }
}

Result<Commit> ParseCommit(std::string_view body) {
  try {
    Commit c;
    std::string_view headers = body;
    const size_t blank = body.find("\n\n");
    if (blank != std::string_view::npos) {
      headers = body.substr(0, blank);
      c.message = std::string(body.substr(blank + 2));
    }
    size_t pos = 0;
    while (true) {
      const size_t nl = headers.find('\n', pos);
      const std::string_view line =
          headers.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      const size_t sp = line.find(' ');
      const std::string_view key = line.substr(0, sp);
      const std::string_view value = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      if (key == "tree") {
        c.tree = std::string(value);
      } else if (key == "parent") {
        c.parents.emplace_back(value);
      } else if (key == "author" || key == "committer") {
        Result<Ident> id = ParseIdent(value);
        if (!id.ok()) return id.status();
        (key == "author" ? c.author : c.committer) = std::move(id).value();
      }
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    if (c.tree.empty()) return Status::Corruption("commit has no tree");
    return c;
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory("commit: out of memory");
  }
}

Result<std::vector<TreeEntry>> ParseTree(std::string_view body) {
  try {
    std::vector<TreeEntry> entries;
    size_t pos = 0;
    while (pos < body.size()) {
      const size_t sp = body.find(' ', pos);
      if (sp == std::string_view::npos) {
        return Status::Corruption("tree entry at " + std::to_string(pos) + " has no mode");
      }
      const size_t nul = body.find('\0', sp);
      if (nul == std::string_view::npos || body.size() - (nul + 1) < 20) {
        return Status::Corruption("tree entry at " + std::to_string(pos) + " is truncated");
      }
      TreeEntry e;
      e.mode = std::string(body.substr(pos, sp - pos));
      e.name = std::string(body.substr(sp + 1, nul - (sp + 1)));
      if (!IsPathSegment(e.name)) {
        return Status::Corruption("tree entry at " + std::to_string(pos) + " has a bad name " +
                                  text::Quote(e.name));
      }
      e.sha = text::HexLower(body.substr(nul + 1, 20));
      entries.push_back(std::move(e));
      pos = nul + 21;
    }
    return entries;
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory("tree: out of memory");
  }
}

Result<std::string> EncodeTree(const std::vector<TreeEntry>& entries) {
  try {
    struct Keyed {
      std::string key;
      const TreeEntry* entry;
    };
    std::vector<Keyed> sorted;
    sorted.reserve(entries.size());
    size_t size = 0;
    for (const TreeEntry& e : entries) {
      if (!IsPathSegment(e.name)) {
        return Status::InvalidArgument("tree entry has a bad name " + text::Quote(e.name));
      }
      if (!text::IsHexId(e.sha)) {
        return Status::InvalidArgument("tree entry " + text::Quote(e.name) + ": bad id " +
                                       text::Quote(e.sha));
      }
      sorted.push_back({IsDirMode(e.mode) ? e.name + "/" : e.name, &e});
      size += e.mode.size() + e.name.size() + 22;
    }
    // std::string compares char_traits<char>, which orders bytes as unsigned.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::string out;
    out.reserve(size);
    std::string raw;
    for (const Keyed& k : sorted) {
      const std::string& mode = k.entry->mode;
      out.append(mode, std::min(mode.find_first_not_of('0'), mode.size()));
      out += ' ';
      out += k.entry->name;
      out += '\0';
      text::DecodeHex(k.entry->sha, raw);
      out += raw;
    }
    return out;
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory("tree: out of memory");
  }
}

bool IsBinary(std::string_view body) {
  const size_t n = std::min<size_t>(body.size(), 8000);
  return n != 0 && std::memchr(body.data(), '\0', n) != nullptr;
}

std::string_view PackKind(int type) {
  switch (type) {
    case 1: return "commit";
    case 2: return "tree";
    case 3: return "blob";
    case 4: return "tag";
    default: return {};
  }
}

}  // namespace gitwire
