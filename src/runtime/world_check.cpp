// The world check of test builds (QUAYSIDE_CHECK_WORLD): every record a read
// hands out during a request is digested when first handed out and checked
// when the request ends (see Store::Edit).
#include "runtime/store.hpp"

#ifdef QUAYSIDE_CHECK_WORLD
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace runtime {

namespace {

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

uint64_t leafDigest(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: {
      const boost::json::string& t = v.get_string();
      return mix(std::hash<std::string_view>{}(std::string_view(t.data(), t.size())) ^ 1);
    }
    case boost::json::kind::int64: return mix(static_cast<uint64_t>(v.get_int64()) ^ 0x200);
    case boost::json::kind::uint64: return mix(v.get_uint64() ^ 0x300);
    case boost::json::kind::double_: {
      const double d = v.get_double();
      uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      return mix(bits ^ 0x400);
    }
    case boost::json::kind::bool_: return mix(v.get_bool() ? 0x501 : 0x500);
    default: return mix(0x600);
  }
}

// A digest of a value in which an object's member order does not count (a
// rollback may put a member back at the end). Walked without recursion: a
// stored body may be as deep as the reader allows.
uint64_t digest(const json::Value& root) {
  struct Frame {
    const json::Value* v;
    size_t next;
    uint64_t acc;
  };
  auto size = [](const json::Value& v) { return v.is_object() ? v.get_object().size() : v.get_array().size(); };
  std::vector<Frame> stack;
  // Folds the digest of the child just finished into its parent, the top frame.
  auto fold = [&stack](uint64_t d) {
    Frame& p = stack.back();
    if (p.v->is_object()) {
      const boost::json::string_view k = (p.v->get_object().begin() + static_cast<std::ptrdiff_t>(p.next - 1))->key();
      p.acc += mix(std::hash<std::string_view>{}(std::string_view(k.data(), k.size())) ^ d);
    } else {
      p.acc = mix(p.acc ^ d);
    }
  };
  if (!root.is_object() && !root.is_array()) return leafDigest(root);
  stack.push_back({&root, 0, root.is_object() ? 0x700ULL : 0x800ULL});
  while (true) {
    Frame& f = stack.back();
    if (f.next == size(*f.v)) {
      const uint64_t d = mix(f.acc + f.next);
      stack.pop_back();
      if (stack.empty()) return d;
      fold(d);
      continue;
    }
    const json::Value& child = f.v->is_object()
                                   ? (f.v->get_object().begin() + static_cast<std::ptrdiff_t>(f.next))->value()
                                   : f.v->get_array()[f.next];
    ++f.next;
    if (child.is_object() || child.is_array()) {
      stack.push_back({&child, 0, child.is_object() ? 0x700ULL : 0x800ULL});  // f is not used after this
    } else {
      fold(leafDigest(child));
    }
  }
}

uint64_t digest(const json::Object& rec) {
  // One member at a time, so the record itself is never copied into a value.
  uint64_t acc = 0x700;
  for (const auto& kv : rec) {
    const boost::json::string_view k = kv.key();
    acc += mix(std::hash<std::string_view>{}(std::string_view(k.data(), k.size())) ^ digest(kv.value()));
  }
  return mix(acc + rec.size());
}

}  // namespace

void Store::handOut(std::string_view reg, std::string_view key, const Record& rec) const {
  if (!rec || !recording()) return;
  if (stored_.count(rec.get())) return;
  if (handedOut_.count(rec.get())) return;
  // Made whole before it goes in: an allocation that fails leaves no entry
  // without its record behind.
  HandedOut h{std::string(reg), std::string(key), rec, digest(*rec), false};
  handedOut_.emplace(rec.get(), std::move(h));
}

void Store::checkHandedOut(Journal::Moment m) {
  if (m != Journal::Moment::Began) {
    // The check itself needs memory (the digest's walk); where there is
    // none, it is skipped rather than turned into the request's failure.
    try {
      verifyHandedOut(m);
    } catch (const std::bad_alloc&) {
    }
  }
  handedOut_.clear();
  stored_.clear();
}

void Store::verifyHandedOut(Journal::Moment m) const {
  for (const auto& [obj, h] : handedOut_) {
    // A record opened through Edit may have changed, unless the request
    // was taken back: then it must be as it was.
    if (h.opened && m == Journal::Moment::Committed) continue;
    if (digest(*h.rec) == h.digest) continue;
    std::fprintf(stderr,
                 m == Journal::Moment::Committed
                     ? "quayside: record %s/%s was changed in place without Store::Edit\n"
                     : "quayside: record %s/%s is not as it was after a rollback\n",
                 h.reg.c_str(), h.key.c_str());
    std::abort();
  }
}

}  // namespace runtime
#endif
