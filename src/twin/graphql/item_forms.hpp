// Pull requests, issue comments, reviews and users as node lookup and
// search answer them, and the one form of an issue that every road answers
// (node lookup's). Both show users by their embedded maps alone (no user
// record is read) and type authors by the embedded map's "type"; node
// lookup also takes a record's own url where it has no html_url, answers a
// repository's default branch from its record alone and repeats the head
// tip when a pull request's range is empty; search answers bodies as
// stored and a stored review decision where no review decides. A comment's
// minimized flags and reaction groups are one on every road.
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

// The repository an issue belongs to: the last two pieces of its
// repository_url ("owner/name", trailing "/" dropped), unless the first of
// them is "repos"; else the part of its register key (when given) before
// "#"; "" otherwise.
std::string gqlIssueRepository(const json::Object& issue, std::string_view key = {});
// The issue value of a record, as every road answers it: Repository.issue,
// issues and issueOrPullRequest, node(id:), search and the mutations'
// payloads alike, so that one issue answers one way however it is reached.
// Its number and repository are its record's (where the record does not
// tell them, its register key's: key, else found in the register), its
// comments those filed under them, shown only to a caller who may read that
// repository; users are its embedded maps, its reaction groups the eight of
// gqlReactionGroups.
gqlwire::Any gqlProjectIssue(const runtime::Ctx& ctx, const json::Object& issue, std::string_view key,
                             const gqlCaller& caller, const runtime::ConstRecord& owner = nullptr);

}  // namespace twin
