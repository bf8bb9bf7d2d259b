// The query language of Query.search: qualifiers of the form key:value
// between runs of Unicode white space (repo, is, type, state, author,
// assignee, label, review-requested; base, head, draft, merged, review and
// reviewed-by only restrict the search to pull requests), and the tests of
// one stored pull request or issue against a parsed query. Words without a
// key are ignored: nothing searches titles or bodies.
//
// Pure functions over their arguments: no world, no locks.
#pragma once

#include "json/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace twin {

struct searchQuery {
  std::string repo;  // lower-cased; empty: no repository named
  bool isPR = false;
  bool isIssue = false;
  std::vector<std::string> states;  // lower-cased, in the order given
  std::string author;               // lower-cased logins and label; empty: no demand
  std::string assignee;
  std::string label;
  std::string reviewRequested;
  bool meUnresolved = false;  // "@me" while no caller is identified
  bool prOnly = false;        // a qualifier only pull requests can satisfy
};

// The caller login is "" when no caller is identified.
searchQuery ivGqlQuerySearchParse(std::string_view query, std::string_view callerLogin);

// Which registers a query searches: pull requests, issues.
struct searchKinds {
  bool pulls = false;
  bool issues = false;
};
searchKinds ivGqlQuerySearchKinds(const searchQuery& q);

bool ivGqlQuerySearchMatch(const json::Object& pull, const searchQuery& q);
bool ivGqlQuerySearchIssueMatch(std::string_view key, const json::Object& issue, const searchQuery& q);

// The "owner/name" of an issue: from its repository_url after "/repos/",
// else the part of its key before "#"; "" when neither names one.
std::string ivGqlQuerySearchIssueFullName(std::string_view key, const json::Object& issue);
// The issue's number, else the digits after its key's "#"; 0 when neither.
int64_t ivGqlQuerySearchIssueNumber(std::string_view key, const json::Object& issue);

// The lower-cased logins a stored value names (a text, a user map, a list
// of them).
std::vector<std::string> ivGqlQuerySearchLogins(const json::Value* value);
// The lower-cased label names of a stored list of labels (texts or maps).
std::vector<std::string> ivGqlQuerySearchLabelNames(const json::Value* value);

}  // namespace twin
