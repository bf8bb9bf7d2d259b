/*
 * Finds issue comments by the end of their issue_url, or by repository and number. For the first,
 * URLs are indexed lower-cased and reversed, which turns a suffix search into a prefix range over
 * a sorted index; callers get a count, the records, or a kept list of ids. The suffix is compared
 * as given, so it has to arrive in lower case. The lookup by repository and number works on an
 * index the caller supplies and falls back to walking the register when there is none.
 */
#include "twin/comment_index.hpp"

#include <algorithm>

#include "runtime/values.hpp"
#include "twin/kept_identities.hpp"
#include "twin/registers.hpp"

namespace twin {

namespace {

// The comments filed under their issue_url, trimmed and lower-cased and
// reversed.
template <UrlTrim kTrim>
struct CommentsByURL {
  static constexpr std::string_view kRegister = kRegIssueComment;
  static void File(std::string_view, const json::Object& comment, std::vector<runtime::Store::IndexEntry>& out) {
    const json::Value* v = runtime::Field(comment, "issue_url");
    // A comment whose issue_url is absent or not a string gets no entry, so no suffix finds it,
    // not even an empty one.
    if (!v || !v->is_string()) return;
    std::string_view url = v->get_string();
    // For a URL ending in "/7//", One leaves "/7/" and All leaves "/7".
    if (kTrim == UrlTrim::One && url.ends_with('/')) url.remove_suffix(1);
    while (kTrim == UrlTrim::All && url.ends_with('/')) url.remove_suffix(1);
    // With One, ".../issues/7/" is filed as "7/seussi/...", which the suffix "/issues/7", reversed
    // to "7/seussi/", finds as a prefix. The number level of the index is not needed here and
    // stays 0.
    out.push_back({reversedLower(url), 0});
  }
};

// The twin keeps no register apart by owner, so the index is always there.
const runtime::Store::IndexMap& byURL(const runtime::Store& store, UrlTrim trim) {
  static const runtime::Store::IndexMap none;
  const runtime::Store::IndexMap* index = nullptr;
  // The trim is a template argument, so each mode has an index of its own and the runtime value
  // must be mapped to a type here.
  switch (trim) {
    case UrlTrim::None:
      index = store.Index<CommentsByURL<UrlTrim::None>>();
      break;
    case UrlTrim::One:
      index = store.Index<CommentsByURL<UrlTrim::One>>();
      break;
    case UrlTrim::All:
      index = store.Index<CommentsByURL<UrlTrim::All>>();
      break;
  }
  return index ? *index : none;
}

}  // namespace

std::string reversedLower(std::string_view text) {
  std::string lower = runtime::ToLower(text);
  std::reverse(lower.begin(), lower.end());
  return lower;
}

// Adds up the filed keys without fetching a record. URLs are untrimmed here, so "/issues/7" does
// not count a comment filed under "/issues/7/".
int64_t issueCommentsEndingWithCount(const runtime::Store& store, std::string_view suffix) {
  const auto [from, to] =
      runtime::Store::IndexPrefix(byURL(store, UrlTrim::None), std::string(suffix.rbegin(), suffix.rend()));
  int64_t n = 0;
  for (auto it = from; it != to; ++it)
    for (const auto& [value, keys] : it->second) n += static_cast<int64_t>(keys.size());
  return n;
}

std::vector<runtime::ConstRecord> issueCommentsEndingWith(const runtime::Store& store, std::string_view suffix,
                                                          UrlTrim trim,
                                                          const std::function<bool(std::string_view url)>& keep) {
  const auto [from, to] = runtime::Store::IndexPrefix(byURL(store, trim), std::string(suffix.rbegin(), suffix.rend()));
  std::vector<std::string> keys;
  for (auto it = from; it != to; ++it) {
    // The index key is turned round again, so keep sees the URL forwards, but lower-cased and
    // trimmed. It gets a view of a temporary string and must not hold on to it.
    if (keep && !keep(std::string(it->first.rbegin(), it->first.rend()))) continue;
    for (const auto& [value, filed] : it->second) keys.insert(keys.end(), filed.begin(), filed.end());
  }
  // The range runs in order of reversed URLs; sorting gives the records in byte order of their
  // keys, where "10" comes before "9".
  std::sort(keys.begin(), keys.end());
  std::vector<runtime::ConstRecord> out;
  out.reserve(keys.size());
  for (const std::string& key : keys)
    if (runtime::ConstRecord rec = store.Get(kRegIssueComment, key)) out.push_back(std::move(rec));
  return out;
}

std::shared_ptr<const KeptList<int64_t>> issueCommentListEndingWith(const runtime::Store& store,
                                                                    std::string_view suffix, UrlTrim trim) {
  // Without a keep, suffix and trim alone settle which comments belong, and the identity is built
  // from just these two.
  return issueCommentListEndingWith(store, suffix, trim, KeptIdentities::IssueCommentsEndingWith(suffix, trim), {});
}

std::shared_ptr<const KeptList<int64_t>> issueCommentListEndingWith(
    const runtime::Store& store, std::string_view suffix, UrlTrim trim, KeptIdentity identity,
    const std::function<bool(std::string_view url)>& keep) {
  // The rule must trim and lower-case just as CommentsByURL does, or the list and the index
  // lookups would disagree on the same suffix. Its first function refers to suffix, trim and keep
  // by reference, so it is usable only while this call runs.
  KeptRule<int64_t> rule{std::move(identity),
                         [&](const std::string&, const json::Object& comment) -> std::optional<int64_t> {
                           const json::Value* v = runtime::Field(comment, "issue_url");
                           if (!v || !v->is_string()) return std::nullopt;
                           std::string_view url = v->get_string();
                           if (trim == UrlTrim::One && url.ends_with('/')) url.remove_suffix(1);
                           while (trim == UrlTrim::All && url.ends_with('/')) url.remove_suffix(1);
                           const std::string lower = runtime::ToLower(url);
                           if (!lower.ends_with(suffix) || (keep && !keep(lower))) return std::nullopt;
                           return runtime::AsInt64(runtime::Field(comment, "id"));
                         },
                         [](int64_t a, int64_t b) { return a < b; }};
  return keptList(store, rule);
}

std::vector<runtime::ConstRecord> issueCommentsFiledUnder(const runtime::Store& store,
                                                          const runtime::Store::IndexMap* index,
                                                          CommentSubject subject, std::string_view repository,
                                                          int64_t number) {
  std::vector<runtime::ConstRecord> out;
  if (!index) {
    // No index (a register kept apart by owner): the walk finds the same.
    store.ForEach(kRegIssueComment, [&](const std::string&, const runtime::Record& rec) {
      // Both are fresh for each record, so nothing subject wrote for one comment can carry over to
      // the next.
      std::string repo;
      int64_t n = 0;
      if (rec && subject(runtime::StringField(*rec, "issue_url"), repo, n) && n == number && repo == repository)
        out.push_back(rec);
    });
    return out;
  }
  // The index is keyed by repository, then by number; if either is missing the result is empty.
  // The repository is matched as passed, with no case folding here.
  const auto byRepo = index->find(repository);
  if (byRepo == index->end()) return out;
  const auto filed = byRepo->second.find(number);
  if (filed == byRepo->second.end()) return out;
  out.reserve(filed->second.size());
  for (const std::string& key : filed->second)
    if (runtime::ConstRecord rec = store.Get(kRegIssueComment, key)) out.push_back(std::move(rec));
  return out;
}

}  // namespace twin
