// The issue comments of the world indexed by their issue_url, so that the
// reads that want one issue's or pull request's comments (their counts in
// REST answers, their lists in GraphQL) find them without walking every
// comment. The indexes live in the Store (Store::Index), which keeps them
// current through every change, rollback and reset.
//
// Callers: REST handlers and GraphQL resolvers, under the server lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/store.hpp"
#include "twin/kept_list.hpp"
#include "twin/registers.hpp"

namespace twin {

// The text lower-cased, then its bytes in reverse order: a text's endings
// become its beginnings, so that an index keyed by it finds every text with
// a given ending as one range of keys (Store::IndexPrefix).
std::string reversedLower(std::string_view text);

// Which trailing "/" of an issue_url are dropped before it is compared:
// none, one, or every one.
enum class UrlTrim { None, One, All };

// How many issue comments have an issue_url that, lower-cased, ends with
// suffix (given as it must appear in the lower-cased url).
int64_t issueCommentsEndingWithCount(const runtime::Store& store, std::string_view suffix);

// The issue comments whose issue_url, trimmed so and lower-cased, ends with
// suffix and, when keep is given, whose url (so trimmed and lower-cased)
// keep accepts; in key order, as a walk of the register meets them.
std::vector<runtime::ConstRecord> issueCommentsEndingWith(const runtime::Store& store, std::string_view suffix,
                                                          UrlTrim trim,
                                                          const std::function<bool(std::string_view url)>& keep = {});

// The same comments by id (then key), kept across requests
// (kept_list.hpp): a page or a count of them costs what it shows.
std::shared_ptr<const KeptList<int64_t>> issueCommentListEndingWith(const runtime::Store& store,
                                                                    std::string_view suffix, UrlTrim trim);
// Those of them whose url (so trimmed and lower-cased) keep accepts, kept
// under the identity, which names the suffix, the trim and what keep accepts.
std::shared_ptr<const KeptList<int64_t>> issueCommentListEndingWith(
    const runtime::Store& store, std::string_view suffix, UrlTrim trim, KeptIdentity identity,
    const std::function<bool(std::string_view url)>& keep);

// How one reading of issue_url names the subject of a comment: a
// repository key (as that reading writes it) and a number; false when it
// names none.
using CommentSubject = bool (*)(std::string_view url, std::string& repository, int64_t& number);

// The index of the issue comments by the subject that one reading of
// issue_url names: one index per reading.
template <CommentSubject Subject>
struct CommentsBySubject {
  static constexpr std::string_view kRegister = kRegIssueComment;
  static void File(std::string_view, const json::Object& comment, std::vector<runtime::Store::IndexEntry>& out) {
    const json::Value* v = runtime::Field(comment, "issue_url");
    std::string repo;
    int64_t n = 0;
    if (v && v->is_string() && Subject(v->get_string(), repo, n)) out.push_back({std::move(repo), n});
  }
};

// The issue comments that the index (null: none, so the register is walked)
// files under the subject, read by subject.
std::vector<runtime::ConstRecord> issueCommentsFiledUnder(const runtime::Store& store,
                                                          const runtime::Store::IndexMap* index,
                                                          CommentSubject subject, std::string_view repository,
                                                          int64_t number);

// The issue comments whose issue_url names the subject (repository as the
// reading writes it, and number) by that reading, in key order.
template <CommentSubject Subject>
std::vector<runtime::ConstRecord> issueCommentsOfSubject(const runtime::Store& store, std::string_view repository,
                                                         int64_t number) {
  return issueCommentsFiledUnder(store, store.Index<CommentsBySubject<Subject>>(), Subject, repository, number);
}

}  // namespace twin
