/*
 * Checks the hashing, encoding and parsing of single git objects in two ways: against the output
 * of the real git, and against tables of literal inputs with the exact result or error text
 * wanted. The git-backed tests build an object body here, hash it, and compare the id with the one
 * git prints, so one wrong byte in the body shows as a different id. The table tests pin down
 * cases git gives no direct answer for, such as error messages. Each test that needs git makes its
 * own temporary directory or repository, so the tests share no state.
 */
#include "gitwire/object.hpp"

#include "gitwire/git_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace gitwire {
namespace {

using gitwire_test::GitOk;
using gitwire_test::Repo;
using gitwire_test::TempDir;

// Strips line ends only, not spaces or tabs. Git ends an id with a newline, which has to go before
// it can equal a bare 40-digit id.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(Hash, BlobsAgreeWithGitHashObject) {
  TempDir dir;
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  // The length 10 keeps the bytes after the NUL; built from the bare literal, the string would
  // stop at "nul".
  const std::vector<std::string> blobs = {"", "hello\n", "no final newline", std::string("nul\0inside", 10),
                                          "\xff\xfe binary \x01\x02", big};
  for (const std::string& b : blobs) {
    EXPECT_EQ(Hash("blob", b), Trim(GitOk(dir.path(), {"hash-object", "--stdin"}, b))) << b.substr(0, 20);
  }
  // Fixed ids for the empty blob and the empty tree, which hold in every SHA-1 repository, so this
  // part does not depend on running git.
  EXPECT_EQ(Hash("blob", ""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  EXPECT_EQ(Hash("tree", ""), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

// mktree's input line for an entry.
std::string MktreeLine(const TreeEntry& e) {
  std::string type = "blob";
  // Both spellings of the directory mode count as a tree, because the entries under test use
  // "40000" and "040000" alike and mktree wants a type that fits the mode.
  if (e.mode == "40000" || e.mode == "040000") type = "tree";
  if (e.mode == "160000") type = "commit";
  return e.mode + " " + type + " " + e.sha + "\t" + e.name + "\n";
}

TEST(EncodeTree, AgreesWithGitMktree) {
  Repo repo;
  const std::string blob = Hash("blob", "x\n");
  const std::string other = Hash("blob", "y\n");
  const std::string sub = Hash("tree", "");
  // No such commit exists, and the blobs are only hashed, not stored. That is why mktree runs with
  // --missing below, which lets entries name absent objects.
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  // The entries are deliberately out of order, as mktree sorts its input and EncodeTree must
  // arrive at the same order. The lists mix a directory with files that share its name as a
  // prefix, the file, link and submodule modes, and names with a space, high bytes and a leading
  // dash.
  const std::vector<std::vector<TreeEntry>> trees = {
      {},
      {{"100644", "a0", blob}, {"040000", "a", sub}, {"100644", "a.b", other}},
      {{"100755", "run.sh", blob}, {"120000", "link", other}, {"160000", "module", commit},
       {"40000", "dir", sub}, {"100644", "dir.txt", blob}, {"100644", "dir0", blob}},
      {{"100644", "with space", blob}, {"100644", "caf\xc3\xa9", blob}, {"100644", "\xff high", blob},
       {"100644", "Z", blob}, {"100644", "z", blob}, {"100644", "-dash", blob}},
  };
  for (const auto& entries : trees) {
    std::string input;
    for (const TreeEntry& e : entries) input += MktreeLine(e);
    Result<std::string> body = EncodeTree(entries);
    ASSERT_TRUE(body.ok()) << body.status().message();
    EXPECT_EQ(Hash("tree", *body), Trim(repo.Git({"mktree", "--missing"}, input))) << input;
  }
}

TEST(EncodeTree, OrdersDirectoriesByNameWithSlashAndStripsModeZeros) {
  const std::string id = Hash("blob", "");
  // A directory sorts as if its name ended in a slash. With '.' at 0x2e, '/' at 0x2f and '0' at
  // 0x30, the order becomes "a.b", "a", "a0", whereas a plain comparison of names would put "a"
  // first.
  const std::vector<TreeEntry> given = {{"100644", "a0", id}, {"040000", "a", id}, {"100644", "a.b", id}};
  Result<std::string> body = EncodeTree(given);
  ASSERT_TRUE(body.ok());
  Result<std::vector<TreeEntry>> back = ParseTree(*body);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0].name, "a.b");
  EXPECT_EQ((*back)[1].name, "a");
  EXPECT_EQ((*back)[1].mode, "40000");
  EXPECT_EQ((*back)[2].name, "a0");
  EXPECT_EQ(given[0].name, "a0") << "the caller's list is not reordered";
  // The explicit length 8 takes in the NUL that ends the name, so the match covers mode, space,
  // name and terminator.
  EXPECT_NE(body->find(std::string("40000 a\0", 8)), std::string::npos);
}

TEST(EncodeTree, RefusesBadIdsAndNamesThatAreNotOneSegment) {
  const std::string id = Hash("blob", "");
  struct Case {
    TreeEntry e;
    // The ids fail once for length and once for content: "abc" is too short, while forty 'g'
    // characters have the right length but are not hex. In the last case the length 3 keeps the
    // NUL in the name, and the message shows it escaped.
    std::string message;
  } cases[] = {
      {{"100644", "ok", "abc"}, "tree entry \"ok\": bad id \"abc\""},
      {{"100644", "ok", std::string(40, 'g')}, "tree entry \"ok\": bad id \"" + std::string(40, 'g') + "\""},
      {{"100644", "a/b", id}, "tree entry has a bad name \"a/b\""},
      {{"100644", "..", id}, "tree entry has a bad name \"..\""},
      {{"100644", ".", id}, "tree entry has a bad name \".\""},
      {{"100644", "", id}, "tree entry has a bad name \"\""},
      {{"100644", std::string("a\0b", 3), id}, "tree entry has a bad name \"a\\x00b\""},
  };
  for (const Case& c : cases) {
    Result<std::string> r = EncodeTree({c.e});
    ASSERT_FALSE(r.ok()) << c.e.name;
    EXPECT_EQ(r.status().message(), c.message);
  }
  // Only the exact names "." and ".." are refused; a longer name may start with dots or consist of
  // them.
  EXPECT_TRUE(EncodeTree({{"100644", ".hidden", id}, {"100644", "...", id}}).ok());
}

TEST(Commit, IdsAgreeWithGitCommitTreeAndParseBack) {
  Repo repo;
  const std::string tree = Trim(repo.Git({"mktree"}, ""));
  // These two lines repeat the identities and dates that the fixture sets in git's environment. If
  // they change there, they must change here, or the ids no longer agree.
  const std::string author = "A U Thor <author@example.com> 1700000000 +0100";
  const std::string committer = "C O Mitter <committer@example.com> 1700000100 -0530";
  const std::string root = Trim(repo.Git({"commit-tree", tree, "-m", "root"}));
  const std::string side = Trim(repo.Git({"commit-tree", tree, "-p", root, "-m", "side\n\nbody line"}));
  const std::string merge = Trim(repo.Git({"commit-tree", tree, "-p", root, "-p", side, "-m", "merge"}));
  struct Case {
    std::string id;
    std::vector<std::string> parents;
    // The messages end in a newline that the -m arguments lack, because commit-tree adds it. The
    // merge lists root before side, as the order of parents is part of the hashed bytes.
    std::string message;
  } cases[] = {{root, {}, "root\n"}, {side, {root}, "side\n\nbody line\n"}, {merge, {root, side}, "merge\n"}};
  for (const Case& c : cases) {
    std::string body = "tree " + tree + "\n";
    for (const std::string& p : c.parents) body += "parent " + p + "\n";
    body += "author " + author + "\ncommitter " + committer + "\n\n" + c.message;
    EXPECT_EQ(Hash("commit", body), c.id);
    EXPECT_EQ(repo.Git({"cat-file", "commit", c.id}), body);

    Result<Commit> parsed = ParseCommit(body);
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    EXPECT_EQ(parsed->tree, tree);
    EXPECT_EQ(parsed->parents, c.parents);
    EXPECT_EQ(parsed->message, c.message);
    // The zone is held both as seconds east of UTC and as written: +0100 gives 3600, and -0530
    // gives -(5 * 3600 + 30 * 60) = -19800.
    EXPECT_EQ(parsed->author, (Ident{"A U Thor", "author@example.com", {1700000000, 3600, "+0100"}}));
    EXPECT_EQ(parsed->committer, (Ident{"C O Mitter", "committer@example.com", {1700000100, -19800, "-0530"}}));
  }
}

TEST(Loose, ReadsBackWithGitCatFile) {
  Repo repo;
  const std::string blob = "loose blob\nwith two lines\n";
  const std::string blobId = Hash("blob", blob);
  Result<std::string> treeBody = EncodeTree({{"100644", "file.txt", blobId}});
  ASSERT_TRUE(treeBody.ok());
  const std::string treeId = Hash("tree", *treeBody);
  const std::string commit = "tree " + treeId +
                             "\nauthor A <a@example.com> 1 +0000\ncommitter A <a@example.com> 1 +0000\n\nmsg\n";
  const std::string commitId = Hash("commit", commit);
  const std::pair<std::string, std::string> objects[] = {{"blob", blob}, {"tree", *treeBody}, {"commit", commit}};
  for (const auto& [kind, body] : objects) {
    const std::string id = Hash(kind, body);
    // Git looks for a loose object under the first two digits of its id, in a file named by the
    // other 38, so the path has to be split this way for cat-file to find it.
    gitwire_test::WriteFile(repo.path() / ".git/objects" / id.substr(0, 2) / id.substr(2), *Loose(kind, body));
  }
  EXPECT_EQ(repo.Git({"cat-file", "-p", blobId}), blob);
  EXPECT_EQ(repo.Git({"cat-file", "-p", treeId}), "100644 blob " + blobId + "\tfile.txt\n");
  EXPECT_EQ(repo.Git({"cat-file", "-p", commitId}), commit);
  EXPECT_EQ(repo.Git({"cat-file", "-t", commitId}), "commit\n");
  // The result is checked through the exit status inside Repo::Git. No ref leads to the commit, so
  // without --no-dangling fsck would report it as dangling.
  repo.Git({"fsck", "--strict", "--no-dangling"});
}

TEST(ParseIdent, ReadsNameEmailTimeAndZone) {
  struct Case {
    std::string line;
    // A missing zone, or one as short as "+01", becomes "UTC" with offset 0. A five-character zone
    // that is not numeric, such as "xx:yy", keeps its text but also counts as offset 0. One space
    // before the '<' belongs to the format and further ones to the name, so "Name  <a>" yields
    // "Name " with a space left. Fields after the zone are ignored.
    Ident want;
  } cases[] = {
      {"Jane Doe <jane@example.com> 1700000000 -0130", {"Jane Doe", "jane@example.com", {1700000000, -5400, "-0130"}}},
      {"Jane Doe <jane@example.com> 1700000000 +0000", {"Jane Doe", "jane@example.com", {1700000000, 0, "+0000"}}},
      {"Jane Doe <jane@example.com> 1700000000", {"Jane Doe", "jane@example.com", {1700000000, 0, "UTC"}}},
      {"Jane Doe <jane@example.com> 1700000000 +01", {"Jane Doe", "jane@example.com", {1700000000, 0, "UTC"}}},
      {"No Mail <> 5 +0200", {"No Mail", "", {5, 7200, "+0200"}}},
      {" <x@y> -42 +0100 extra fields", {"", "x@y", {-42, 3600, "+0100"}}},
      {"Tabs <t@t>  \t 7 \t xx:yy", {"Tabs", "t@t", {7, 0, "xx:yy"}}},
      {"Name  <a> 9 +0530", {"Name ", "a", {9, 19800, "+0530"}}},
      {"Odd  zone <a> 9 +1x3y", {"Odd  zone", "a", {9, 0, "+1x3y"}}},
  };
  for (const Case& c : cases) {
    Result<Ident> r = ParseIdent(c.line);
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.status().message();
    EXPECT_EQ(*r, c.want) << c.line;
  }
}

TEST(ParseIdent, FailsWithQuotedLine) {
  struct Case {
    std::string line, message;
  } cases[] = {
      {"Jane> x <jane@example.com> 1 +0000", "ident \"Jane> x <jane@example.com> 1 +0000\": no <email>"},
      {"Jane jane@example.com 1 +0000", "ident \"Jane jane@example.com 1 +0000\": no <email>"},
      {"Jane <jane@example.com>", "ident \"Jane <jane@example.com>\": no <email>"},
      {"Jane <j> ", "ident \"Jane <j> \": no timestamp"},
      {"Jane <j> \t ", "ident \"Jane <j> \\t \": no timestamp"},
      {"Jane <j> soon +0000",
       "ident \"Jane <j> soon +0000\": strconv.ParseInt: parsing \"soon\": invalid syntax"},
      {"Jane <j> 99999999999999999999 +0000",
       "ident \"Jane <j> 99999999999999999999 +0000\": strconv.ParseInt: parsing \"99999999999999999999\": "
       "value out of range"},
      {"J\"a\\ <j> 1x", "ident \"J\\\"a\\\\ <j> 1x\": strconv.ParseInt: parsing \"1x\": invalid syntax"},
      {"ctl\x01\xff caf\xc3\xa9\xe2\x80\xa8\xc2\xa0", "ident \"ctl\\x01\\xff caf\xc3\xa9\\u2028\\u00a0\": no <email>"},
  };
  for (const Case& c : cases) {
    Result<Ident> r = ParseIdent(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.status().message(), c.message);
  }
  // The extremes of the 64-bit range still parse.
  EXPECT_EQ(ParseIdent("a <b> -9223372036854775808")->when.unix, INT64_MIN);
  // Also shows that a leading plus sign is accepted.
  EXPECT_EQ(ParseIdent("a <b> +9223372036854775807")->when.unix, INT64_MAX);
}

TEST(ParseCommit, HeadersMessageAndFailures) {
  const std::string ident = "A <a@x> 1 +0000";
  // A repeated tree header replaces the earlier one, while parents add up in order. The encoding
  // and the signature with its continuation lines, which begin with a space, are passed over
  // without ending the headers.
  Result<Commit> c = ParseCommit("tree one\ntree two\nparent p1\nparent p2\nauthor " + ident +
                                 "\nencoding latin1\ngpgsig -----BEGIN\n continued line\n -----END\ncommitter " +
                                 ident + "\n\nsubject\n\nbody\n");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->tree, "two");
  EXPECT_EQ(c->parents, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(c->author.name, "A");
  EXPECT_EQ(c->message, "subject\n\nbody\n");

  // No blank line follows the headers here, which means an empty message and not an error. An
  // absent committer is left as a default Ident.
  Result<Commit> noMessage = ParseCommit("tree t\nauthor " + ident);
  ASSERT_TRUE(noMessage.ok());
  EXPECT_EQ(noMessage->message, "");
  EXPECT_EQ(noMessage->committer, Ident{});

  EXPECT_EQ(ParseCommit("parent p\n\nmsg").status().message(), "commit has no tree");
  EXPECT_EQ(ParseCommit("").status().message(), "commit has no tree");
  EXPECT_EQ(ParseCommit("tree t\nauthor nobody\n\nmsg").status().message(), "ident \"nobody\": no <email>");
  // The message may hold header-like lines; they are not read.
  EXPECT_EQ(ParseCommit("tree t\n\ntree u\nauthor bad").value().tree, "t");
}

TEST(ParseTree, ReadsEntriesAndReportsWhereItBroke) {
  const std::string raw(20, '\xab');
  const std::string hex = "abababababababababababababababababababab";
  const std::string one = "100644 a file" + std::string(1, '\0') + raw;
  Result<std::vector<TreeEntry>> ok = ParseTree(one + "40000 d" + std::string(1, '\0') + raw);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<TreeEntry>{{"100644", "a file", hex}, {"40000", "d", hex}}));
  EXPECT_TRUE(ParseTree("").value().empty());

  // The first entry takes 13 bytes of mode and name, a NUL and 20 raw id bytes, so errors in the
  // second are reported at offset 34.
  const size_t second = one.size();
  struct Case {
    std::string body, message;
  } cases[] = {
      {one + "100644 x" + std::string(1, '\0') + raw.substr(0, 19),
       "tree entry at " + std::to_string(second) + " is truncated"},
      {one + "100644 no-nul", "tree entry at " + std::to_string(second) + " is truncated"},
      {one + "100644", "tree entry at " + std::to_string(second) + " has no mode"},
      {"100644 a/b" + std::string(1, '\0') + raw, "tree entry at 0 has a bad name \"a/b\""},
      {"100644 .." + std::string(1, '\0') + raw, "tree entry at 0 has a bad name \"..\""},
      {"100644 ." + std::string(1, '\0') + raw, "tree entry at 0 has a bad name \".\""},
      {"100644 " + std::string(1, '\0') + raw, "tree entry at 0 has a bad name \"\""},
  };
  for (const Case& c : cases) {
    Result<std::vector<TreeEntry>> r = ParseTree(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.message);
    EXPECT_TRUE(ParseTree(c.body).status().code() == Status::Code::kCorruption);
  }
}

TEST(IsBinary, LooksForANulInTheFirst8000Bytes) {
  EXPECT_FALSE(IsBinary(""));
  EXPECT_FALSE(IsBinary("plain text\n"));
  EXPECT_TRUE(IsBinary(std::string("\0", 1)));
  // Here the NUL is the 8000th byte, the last one looked at; in the next line it is the 8001st and
  // goes unnoticed.
  EXPECT_TRUE(IsBinary(std::string(7999, 'a') + '\0'));
  EXPECT_FALSE(IsBinary(std::string(8000, 'a') + '\0'));
}

TEST(PackKind, NamesTheFourObjectTypes) {
  EXPECT_EQ(PackKind(1), "commit");
  EXPECT_EQ(PackKind(2), "tree");
  EXPECT_EQ(PackKind(3), "blob");
  EXPECT_EQ(PackKind(4), "tag");
  // Type 0 names nothing, 5 is reserved, and 6 marks an offset delta, whose kind comes from its
  // base; these give an empty string.
  EXPECT_EQ(PackKind(0), "");
  EXPECT_EQ(PackKind(5), "");
  EXPECT_EQ(PackKind(6), "");
}

}  // namespace
}  // namespace gitwire
