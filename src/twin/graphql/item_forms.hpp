// Pull requests, issues, issue comments, reviews and users as node lookup
// and search answer them. Both show users by their embedded maps alone (no
// user record is read) and type authors by the embedded map's "type"; node
// lookup also takes a record's own url where it has no html_url, answers a
// repository's default branch from its record alone and repeats the head
// tip when a pull request's range is empty; search answers bodies as
// stored, reaction counts as stored and a stored review decision where no
// review decides.
//
// Thread-safety: called by resolvers under the server lock; reads the world
// and never changes it.
#pragma once

#include "twin/graphql/projections.hpp"

#include <string>
#include <string_view>

namespace twin {

enum class gqlItemFamily { Node, Search };

// The projection family behind the forms of each.
const gqlFamily& gqlItemProjection(gqlItemFamily fam);

// The "owner/name" of an API url: the first two pieces after its first
// "/repos/", else "".
std::string gqlApiRepoName(std::string_view url);

// A user value tagged by its "type": Bot (and, for node lookup,
// Organization), else User; null without a map.
gqlwire::Any gqlItemActor(const runtime::Ctx& ctx, const json::Object* user, const gqlCaller& caller,
                          gqlItemFamily fam);

// The comment records of issue or pull request n of a repository, by id:
// those whose issue_url ends with "/owner/name/issues/n" (for node lookup
// also after trailing "/"). None for an empty name or the number 0 (node
// lookup: any number below 1).
std::vector<runtime::ConstRecord> gqlItemCommentRows(const runtime::Ctx& ctx, std::string_view repository, int64_t n,
                                                     gqlItemFamily fam);

// (owner: the record, when shared; see gqlTextWhenRead)
gqlwire::Any gqlItemComment(const runtime::Ctx& ctx, const json::Object& comment, const gqlCaller& caller,
                            gqlItemFamily fam, const runtime::ConstRecord& owner = nullptr);
// The comments of issue or pull request n of a repository as a list found
// and made only when read, each comment only when it is read.
gqlwire::Any gqlItemComments(const runtime::Ctx& ctx, const std::string& repository, int64_t n,
                             const gqlCaller& caller, gqlItemFamily fam);
gqlwire::Any gqlItemReview(const runtime::Ctx& ctx, const json::Object& review, const gqlCaller& caller,
                           gqlItemFamily fam);
// The pull request value of a record, for the repository its base (else its
// head) names.
gqlwire::Any gqlItemPull(const runtime::Ctx& ctx, const json::Object& pull, const gqlCaller& caller, gqlItemFamily fam,
                         const runtime::ConstRecord& owner = nullptr);
// The issue value of a record, for the repository "owner/name" and the
// number n found for it.
gqlwire::Any gqlItemIssue(const runtime::Ctx& ctx, const json::Object& issue, const std::string& repository, int64_t n,
                          const gqlCaller& caller, gqlItemFamily fam, const runtime::ConstRecord& owner = nullptr);

}  // namespace twin
