// The search query language: tokens, qualifiers and the two matchers.
#include "twin/graphql/search_query.hpp"

#include "runtime/values.hpp"

#include <algorithm>

namespace twin {

namespace {

using runtime::Field;
using runtime::StringField;

// The value with every double quote and apostrophe removed from both ends.
std::string_view unquoted(std::string_view v) {
  // The two ends are stripped independently and need not match: "'bug'" within double quotes gives
  // bug, as does a value with a quote at one end only. Quotes inside the text stay, and a value of
  // nothing but quotes becomes empty.
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!v.empty() && quote(v.front())) v.remove_prefix(1);
  while (!v.empty() && quote(v.back())) v.remove_suffix(1);
  return v;
}

// An exact comparison. It ignores case in effect only because both sides arrive lower-cased: the
// lists from the login and label readers, the demands from the parser.
bool among(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Accepts a bare login, an object with "login", or an object that holds it under "user". Other
// values, and empty logins, add nothing.
void addLogin(std::vector<std::string>& out, const json::Value& v) {
  if (const auto* s = v.if_string()) {
    if (!s->empty()) out.push_back(json::ToLower(std::string_view(*s)));
  } else if (const json::Object* m = v.if_object()) {
    std::string_view login = StringField(*m, "login");
    if (login.empty()) login = StringField(runtime::ObjectField(*m, "user"), "login");
    if (!login.empty()) out.push_back(json::ToLower(login));
  }
}

// A state demand against a record's state (lower-cased); merged and draft
// only a pull request can satisfy.
bool stateHolds(std::string_view demand, const json::Object& rec, bool pull) {
  const std::string state = json::ToLower(StringField(rec, "state"));
  // Only a stored boolean true counts, not the text "true" or a number. With pull false the answer
  // is false whatever the record holds.
  auto flag = [&](std::string_view key) {
    const json::Value* v = Field(rec, key);
    return pull && v && v->is_bool() && v->get_bool();
  };
  // A merged pull request stored with state closed satisfies both "closed" and "merged", as the
  // two demands read different fields.
  if (demand == "open" || demand == "closed") return state == demand;
  if (demand == "merged" || demand == "draft") return flag(demand);
  // An unknown state, such as state:foo, matches no record instead of being ignored.
  return false;
}

// The demands pull requests and issues share: states, author, assignee and
// label.
bool sharedDemandsHold(const json::Object& rec, const searchQuery& q, bool pull) {
  // All states must hold at once, so "is:open is:closed" finds nothing.
  for (const std::string& s : q.states) {
    if (!stateHolds(s, rec, pull)) return false;
  }
  if (!q.author.empty() && !among(ivGqlQuerySearchLogins(Field(rec, "user")), q.author)) return false;
  // The single assignee and the assignees list are both read, and a match in either is enough.
  if (!q.assignee.empty() && !among(ivGqlQuerySearchLogins(Field(rec, "assignee")), q.assignee) &&
      !among(ivGqlQuerySearchLogins(Field(rec, "assignees")), q.assignee)) {
    return false;
  }
  return q.label.empty() || among(ivGqlQuerySearchLabelNames(Field(rec, "labels")), q.label);
}

}  // namespace

searchQuery ivGqlQuerySearchParse(std::string_view query, std::string_view callerLogin) {
  searchQuery q;
  for (std::string_view token : json::SplitSpace(query)) {
    const size_t colon = token.find(':');
    // Skips free words, ":x" and "repo:", so a qualifier needs text on both sides of its first
    // colon.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == token.size()) continue;
    const std::string key = json::ToLower(token.substr(0, colon));
    const std::string_view value = token.substr(colon + 1);
    const std::string_view trimmed = unquoted(value);
    const std::string kind = json::ToLower(trimmed);

    if ((key == "is" && (kind == "pr" || kind == "draft" || kind == "merged")) || (key == "type" && kind == "pr") ||
        key == "base" || key == "head" || key == "draft" || key == "merged" || key == "review" ||
        key == "reviewed-by" || key == "review-requested") {
      // These qualifiers only make sense for pull requests, so one of them is enough to leave
      // issues out. The test uses the unquoted value: is:"pr" sets prOnly here, though isPR below
      // stays false.
      q.prOnly = true;
    }

    // "is" and "type" read their value with its quotes kept.
    const std::string word = json::ToLower(value);
    auto login = [&]() -> std::string {
      if (trimmed != "@me") return json::ToLower(trimmed);
      // With no known caller the demand would stay empty, which the matchers read as no demand at
      // all. The flag makes ivGqlQuerySearchKinds choose nothing, so author:@me finds no rows
      // rather than everyone's.
      if (callerLogin.empty()) q.meUnresolved = true;
      return json::ToLower(callerLogin);
    };
    if (key == "repo") {
      // A repeated repo, label, author or assignee overwrites the earlier one, whereas states
      // accumulate.
      q.repo = kind;
    } else if (key == "is" || key == "type") {
      if (word == "pr") q.isPR = true;
      if (word == "issue") q.isIssue = true;
      if (key == "is" && (word == "open" || word == "closed" || word == "merged" || word == "draft")) {
        q.states.push_back(word);
      }
    } else if (key == "state") {
      q.states.push_back(kind);
    } else if (key == "label") {
      q.label = kind;
    } else if (key == "author") {
      q.author = login();
    } else if (key == "assignee") {
      q.assignee = login();
    } else if (key == "review-requested") {
      q.reviewRequested = login();
    }
  }
  return q;
}

searchKinds ivGqlQuerySearchKinds(const searchQuery& q) {
  // Neither kind is searched without a repository, so a query never runs across all of them.
  if (q.repo.empty() || q.meUnresolved) return {};
  // Pulls first, then issues. "is:issue" gives issues only, "is:pr" pulls only, and neither word
  // gives both. "is:issue base:main" gives pulls only, because prOnly overrides isIssue.
  return {!(q.isIssue && !q.isPR && !q.prOnly), !(q.prOnly || (q.isPR && !q.isIssue))};
}

bool ivGqlQuerySearchMatch(const json::Object& pull, const searchQuery& q) {
  // The base repository decides, so a pull request from a fork belongs to the repository it
  // targets.
  const std::string_view full =
      StringField(runtime::ObjectField(runtime::ObjectField(pull, "base"), "repo"), "full_name");
  if (full.empty() || !json::EqualFold(full, q.repo)) return false;
  if (!sharedDemandsHold(pull, q, true)) return false;
  // Requested teams are not consulted.
  return q.reviewRequested.empty() ||
         among(ivGqlQuerySearchLogins(Field(pull, "requested_reviewers")), q.reviewRequested);
}

bool ivGqlQuerySearchIssueMatch(std::string_view key, const json::Object& issue, const searchQuery& q) {
  const std::string full = ivGqlQuerySearchIssueFullName(key, issue);
  if (full.empty() || !json::EqualFold(full, q.repo)) return false;
  // Issues have no requested reviewers, so that demand rules out each one.
  return q.reviewRequested.empty() && sharedDemandsHold(issue, q, false);
}

std::string ivGqlQuerySearchIssueFullName(std::string_view key, const json::Object& issue) {
  const std::string_view url = StringField(issue, "repository_url");
  // "/repos/octo/hello/issues" gives "octo/hello": the 7 skips "/repos/" and whatever follows the
  // second segment is cut. With fewer than two segments the register key decides.
  if (const size_t at = url.find("/repos/"); at != std::string_view::npos) {
    std::string_view rest = url.substr(at + 7);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
      const std::string_view second = rest.substr(slash + 1);
      return std::string(rest.substr(0, slash)) + "/" + std::string(second.substr(0, second.find('/')));
    }
  }
  // The key "octo/hello#12" gives "octo/hello". A key without "#", or starting with it, gives an
  // empty name, which the matcher rejects.
  const size_t hash = key.find('#');
  if (hash != std::string_view::npos && hash != 0) return std::string(key.substr(0, hash));
  return "";
}

int64_t ivGqlQuerySearchIssueNumber(std::string_view key, const json::Object& issue) {
  // A stored 0 counts as absent, and the number then comes from the key: "octo/hello#12" gives 12,
  // and text that does not parse gives 0.
  if (const int64_t n = runtime::AsInt64(Field(issue, "number")); n != 0) return n;
  const size_t hash = key.find('#');
  if (hash == std::string_view::npos) return 0;
  return runtime::ParseDecimalInt64(key.substr(hash + 1)).value_or(0);
}

std::vector<std::string> ivGqlQuerySearchLogins(const json::Value* value) {
  std::vector<std::string> out;
  if (!value) return out;
  // One reader serves both single values (user, assignee) and lists (assignees,
  // requested_reviewers); null gives an empty list, which matches no demand.
  if (const json::Array* list = value->if_array()) {
    for (const json::Value& item : *list) addLogin(out, item);
  } else {
    addLogin(out, *value);
  }
  return out;
}

std::vector<std::string> ivGqlQuerySearchLabelNames(const json::Value* value) {
  std::vector<std::string> out;
  const json::Array* list = value ? value->if_array() : nullptr;
  if (!list) return out;
  // A label may be a plain string or an object with "name"; items without a name are dropped, so
  // an empty label never enters the list.
  for (const json::Value& item : *list) {
    std::string_view name;
    if (const auto* s = item.if_string()) name = *s;
    if (const json::Object* m = item.if_object()) name = StringField(*m, "name");
    if (!name.empty()) out.push_back(json::ToLower(name));
  }
  return out;
}

}  // namespace twin
