// A bounded memo of facts derived from git objects (a test merge id, a flat
// tree, the files between two commits): each is a pure function of the
// objects named by their ids, so it is worked out once and then looked up.
//
// The key must name everything the fact was computed from: the object ids,
// and any field of a stored object record that was read on the way (a
// world may hold a record under an id that is not its content's hash; with
// the fields in the key such a world gets the answer its own records give,
// never another world's). Mutable state (refs, branch rows, whether an
// object is present at all) is never part of a fact: callers check it on
// every use, before the memo is asked. A reset need not drop the memo.
//
// Thread-safety: one small lock of its own; any thread may use a memo.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace twin {

class rgitFactMemo {
 public:
  // At most `capacity` facts are kept; the oldest goes first.
  explicit rgitFactMemo(size_t capacity) : capacity_(capacity) {}

  std::optional<std::string> Find(const std::string& key) const;
  void Put(const std::string& key, std::string value);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  size_t capacity_;
  std::unordered_map<std::string, std::string> facts_;
  std::deque<std::string> order_;  // keys, oldest first
};

// The key of a fact from its parts, joined so that no two part lists give
// the same key.
std::string rgitFactKey(std::initializer_list<std::string_view> parts);

}  // namespace twin
