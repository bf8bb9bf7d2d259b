// Git objects and their text formats: object ids, the loose-object file form,
// identity lines, commit bodies and tree bodies (git's SHA-1 object format).
//
// The repository model hashes and encodes its records with these functions,
// the push path reads pushed commits and trees with them, and the commit rows
// take names, e-mails and dates from ParseIdent.
//
// Callers: anyone. Thread-safety: every function is pure and may be called
// from any thread at once. None throws for bad input: failures come back as
// a Status whose message is the text quoted in the function's comment.
#pragma once

#include "gitwire/status.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gitwire {

// One git object: its kind ("commit", "tree", "blob" or "tag") and its
// content without the "<kind> <size>\0" header. Its id is Hash(kind, body).
struct Object {
  std::string kind;
  std::string body;

  bool operator==(const Object&) const = default;
};

// An instant as an identity line writes it: Unix seconds and the fixed zone
// offset (seconds east of UTC) named by the line's zone field. A line without
// a usable zone field gives offset 0 and the name "UTC". A default Time (of an
// identity that was never set) has an empty zone name.
struct Time {
  int64_t unix = 0;
  int32_t offset = 0;
  std::string zone;

  bool operator==(const Time&) const = default;
};

// One identity line of a commit: "Name <email> seconds zone".
struct Ident {
  std::string name;
  std::string email;
  Time when;

  bool operator==(const Ident&) const = default;
};

// A parsed commit. tree and parents are the header values as written
// (normally 40 hexadecimal digits), parents in header order; message is
// everything after the first empty line, byte for byte. A commit without an
// author or committer line leaves that Ident default.
struct Commit {
  std::string tree;
  std::vector<std::string> parents;
  Ident author;
  Ident committer;
  std::string message;

  bool operator==(const Commit&) const = default;
};

// One tree entry. mode is the octal text as written ("100644", "40000";
// "040000" also names a directory); sha is 40 lower-case hexadecimal digits.
struct TreeEntry {
  std::string mode;
  std::string name;
  std::string sha;

  bool operator==(const TreeEntry&) const = default;
};

// The object id: SHA-1 over "<kind> <len>\0" and the body, as 40 lower-case
// hexadecimal digits. Also used for synthetic ids made from any text.
std::string Hash(std::string_view kind, std::string_view body);

// The content of a loose object file: the same header and body as one zlib
// stream (default level, no preset dictionary). Fails only when memory runs
// out ("loose object: out of memory").
Result<std::string> Loose(std::string_view kind, std::string_view body);

// Parses "Name <email> seconds zone". Failures:
//   ident "<line>": no <email>       (no " <", or the first "> " before it)
//   ident "<line>": no timestamp     (nothing after "> ")
//   ident "<line>": strconv.ParseInt: parsing "<field>": invalid syntax
//                                    (or ": value out of range")
// where <line> is the whole line quoted with backslash escapes.
Result<Ident> ParseIdent(std::string_view line);

// Parses a commit body. The first identity line that fails fails the commit
// with its error; a commit without a tree line fails with "commit has no tree".
// Unknown headers and continuation lines are skipped.
Result<Commit> ParseCommit(std::string_view body);

// Parses a tree body into its entries, in body order. Failures:
//   tree entry at <pos> has no mode
//   tree entry at <pos> is truncated
//   tree entry at <pos> has a bad name "<name>"
// An entry name must be one path segment: not empty, not "." or "..", and
// without "/" (a NUL cannot occur: it ends the name).
Result<std::vector<TreeEntry>> ParseTree(std::string_view body);

// The tree body of the entries, sorted (in a copy) in git's tree order: each
// entry keyed by its name, with "/" appended for directories, compared byte by
// byte. Modes are written without leading zeros ("040000" becomes "40000").
// Entries with equal keys keep their given order. Fails, writing nothing, for
// an id that is not 40 hexadecimal digits ("tree entry <name>: bad id <id>")
// or a name that is not one path segment ("tree entry has a bad name <name>"),
// names and ids quoted with backslash escapes.
Result<std::string> EncodeTree(const std::vector<TreeEntry>& entries);

// Whether a blob counts as binary: a NUL byte within its first 8000 bytes.
bool IsBinary(std::string_view body);

// The object kind of a pack entry type number (1 commit, 2 tree, 3 blob,
// 4 tag); empty for any other number.
std::string_view PackKind(int type);

}  // namespace gitwire
