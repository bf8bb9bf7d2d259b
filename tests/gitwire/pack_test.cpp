/*
 * Tests both ways of reading a pack: ReadPack, which turns a whole pack into a map of objects, and
 * PackStore, which opens a pack with its index and inflates objects on request. Good input comes
 * from the real git, whose own list of objects is the expected result, or from PackWriter, which
 * can also make entries git would not write. Hand-made packs get a valid trailing checksum where
 * the test is about what lies behind it, because ReadPack checks that first. The last test runs
 * applyDelta directly on short instruction strings.
 */
#include "gitwire/pack.hpp"
#include "gitwire/pack_internal.hpp"
#include "gitwire/pack_writer.hpp"

#include "gitwire/git_fixture.hpp"
#include "gitwire/text.hpp"
#include "gitwire/zlib.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace gitwire {
namespace {

using gitwire_test::Repo;
using gitwire_test::TempDir;

using Objects = std::map<std::string, std::pair<std::string, std::string>>;

// A history whose blobs change a little from commit to commit, so that git
// stores most of them as deltas.
void MakeHistory(Repo& repo, int commits = 4) {
  std::string big;
  for (int i = 0; i < 300; ++i) big += "shared line " + std::to_string(i) + " of a long enough text\n";
  for (int c = 0; c < commits; ++c) {
    // Each commit turns one more "line" into capitals, at numbers 0, 37, 74 and so on, without
    // changing the length. The text has 300 lines, so at most 9 commits work (8 * 37 = 296); with
    // a tenth, find returns npos and replace throws.
    big.replace(big.find("line " + std::to_string(c * 37)), 4, "LINE");
    repo.Commit({{"big.txt", big},
                 {"src/other.txt", big.substr(0, 4000) + "commit " + std::to_string(c) + "\n"},
                 {"small-" + std::to_string(c), "small " + std::to_string(c) + "\n"}},
                "commit " + std::to_string(c));
  }
}

// The last 20 bytes of a pack are the SHA-1 of everything before them, and git names the pack by
// it.
std::string Trailer(const std::string& pack) { return text::HexLower(pack.substr(pack.size() - 20)); }

// Recomputes a pack's trailing checksum after a test changed its bytes.
std::string Rechecksum(std::string pack) {
  // The last 20 bytes are dropped whatever they hold, so a caller that has cut a pack short must
  // append 20 filler bytes first. A shorter string would make the subtraction wrap.
  pack.resize(pack.size() - 20);
  const text::Digest d = text::Sha1({pack});
  return pack.append(reinterpret_cast<const char*>(d.data()), d.size());
}

// How many entries of each type a pack holds.
std::map<int, int> EntryTypes(const std::string& pack) {
  // The source is built on a view into the caller's string, without the checksum, so reading stops
  // where the entries end.
  const auto src = ViewSource(std::string_view(pack).substr(0, pack.size() - 20));
  // The header is "PACK", a 4-byte version and a 4-byte big-endian object count, which puts the
  // count at bytes 8 to 11 and the first entry at 12.
  const uint32_t count = (uint32_t(uint8_t(pack[8])) << 24) | (uint32_t(uint8_t(pack[9])) << 16) |
                         (uint32_t(uint8_t(pack[10])) << 8) | uint32_t(uint8_t(pack[11]));
  std::map<int, int> types;
  int64_t pos = 12;
  for (uint32_t i = 0; i < count; ++i) {
    Result<entry> e = readEntry(*src, pos, static_cast<int64_t>(pack.size() - 20), uint64_t{1} << 30);
    EXPECT_TRUE(e.ok()) << e.status().message();
    // Without the length of this entry the start of the next is unknown, so counting cannot go on.
    if (!e.ok()) break;
    ++types[e->kind];
    // Entries carry no length of their compressed data; the next start is known only once this
    // entry has been inflated.
    pos += e->consumed;
  }
  return types;
}

void ExpectSameObjects(const std::map<std::string, Object>& got, const Objects& want) {
  // The size check catches surplus objects, and the loop below catches absent or different ones.
  // An ASSERT in here leaves only this helper, not the calling test.
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [id, obj] : want) {
    auto it = got.find(id);
    ASSERT_NE(it, got.end()) << id;
    EXPECT_EQ(it->second.kind, obj.first) << id;
    EXPECT_EQ(it->second.body, obj.second) << id;
  }
}

TEST(ReadPack, ReadsGitPacksWithOffsetAndReferenceDeltas) {
  Repo repo;
  MakeHistory(repo);
  const Objects all = repo.AllObjects();
  const std::string list = repo.Git({"rev-list", "--objects", "--all"});
  struct Variant {
    std::vector<std::string> flags;
    // Git writes type 6, a base given by distance, only when --delta-base-offset is passed, and
    // otherwise type 7, a base given by id.
    int deltaType;
  } variants[] = {{{"--delta-base-offset"}, 6}, {{}, 7}};
  for (const Variant& v : variants) {
    std::vector<std::string> args = {"pack-objects", "--stdout", "-q", "--window=10", "--depth=50"};
    args.insert(args.end(), v.flags.begin(), v.flags.end());
    const std::string pack = repo.Git(args, list);
    const std::map<int, int> types = EntryTypes(pack);
    // Guards the test itself: had git stored the blobs whole, the comparison below would pass
    // without resolving a single delta.
    EXPECT_GT(types.count(v.deltaType) != 0 ? types.at(v.deltaType) : 0, 3) << "the pack should hold deltas";
    Result<std::map<std::string, Object>> got = ReadPack(pack);
    ASSERT_TRUE(got.ok()) << got.status().message();
    ExpectSameObjects(*got, all);
  }
}

TEST(ReadPack, ResolvesThinPacksThroughTheLookup) {
  Repo repo;
  MakeHistory(repo);
  const Objects all = repo.AllObjects();
  const std::string pack =
      repo.Git({"pack-objects", "--stdout", "-q", "--thin", "--revs", "--delta-base-offset"}, "HEAD\n^HEAD~1\n");
  // The pack holds only what the newest commit added, so its deltas may rest on objects of the
  // commit before, which are named by id even though offsets are allowed.
  EXPECT_GT(EntryTypes(pack)[7], 0) << "a thin pack names outside bases by id";

  Result<std::map<std::string, Object>> alone = ReadPack(pack);
  ASSERT_FALSE(alone.ok());
  EXPECT_NE(alone.status().message().find(" delta(s) name a base that is neither in the pack nor known"),
            std::string::npos)
      << alone.status().message();

  std::set<std::string> asked;
  // Answers from the whole repository and notes each id asked for, so the end of the test can tell
  // outside bases from the pack's own objects.
  ObjectLookup lookup = [&](const std::string& id, Object& out) {
    asked.insert(id);
    auto it = all.find(id);
    if (it == all.end()) return false;
    out = {it->second.first, it->second.second};
    return true;
  };
  Result<std::map<std::string, Object>> got = ReadPack(pack, lookup);
  ASSERT_TRUE(got.ok()) << got.status().message();
  Objects want;
  std::istringstream in(repo.Git({"rev-list", "--objects", "HEAD", "^HEAD~1"}));
  for (std::string line; std::getline(in, line);) {
    // Lines for trees and blobs carry a path after the id, so only the first 40 characters are
    // taken.
    const std::string id = line.substr(0, 40);
    want[id] = all.at(id);
  }
  ExpectSameObjects(*got, want);
  EXPECT_FALSE(asked.empty());
  for (const std::string& id : asked) EXPECT_EQ(got->count(id), 0u) << "bases from the lookup are not pack objects";
}

// git's pack and an index made by git index-pack, in a temporary directory.
struct IndexedPack {
  TempDir dir;
  std::string pack, idx, name;
};

// Expects p.pack to be filled in, and sets p.name and p.idx. Both files stay in p.dir, so a test
// can also open them from disk while p lives.
void IndexWithGit(IndexedPack& p, const std::vector<std::string>& extra = {}) {
  gitwire_test::WriteFile(p.dir.path() / "p.pack", p.pack);
  std::vector<std::string> args = {"index-pack", "-o", "p.idx"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("p.pack");
  std::string out = gitwire_test::GitOk(p.dir.path(), args);
  // index-pack prints the pack's checksum on standard output, and the store is expected to report
  // the same name.
  p.name = "pack-" + out.substr(0, 40);
  p.idx = gitwire_test::ReadFile(p.dir.path() / "p.idx");
}

void ExpectStoreServes(const PackStore& store, const Objects& all, const std::string& name) {
  EXPECT_EQ(store.Name(), name);
  EXPECT_EQ(store.ObjectCount(), all.size());
  for (const auto& [id, obj] : all) {
    Result<Object> got = store.Get(id);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->kind, obj.first);
    EXPECT_EQ(got->body, obj.second);
  }
}

TEST(PackStore, ServesGitIndexedPacks) {
  Repo repo;
  MakeHistory(repo, 6);
  const Objects all = repo.AllObjects();
  const std::string list = repo.Git({"rev-list", "--objects", "--all"});
  const std::vector<std::vector<std::string>> packFlags = {{"--delta-base-offset"}, {}};
  for (const auto& flags : packFlags) {
    std::vector<std::string> args = {"pack-objects", "--stdout", "-q", "--window=10", "--depth=50"};
    args.insert(args.end(), flags.begin(), flags.end());
    // Every third index forces 64-bit offsets for all but the first objects.
    const std::vector<std::vector<std::string>> indexFlags = {{}, {"--index-version=2,0x40"}};
    // With 0x40 as the limit, objects starting beyond byte 64 get their offset from the index's
    // 64-bit table, which small packs would otherwise not use.
    for (const auto& idxFlags : indexFlags) {
      IndexedPack p;
      p.pack = repo.Git(args, list);
      IndexWithGit(p, idxFlags);
      EXPECT_EQ(p.name, "pack-" + Trailer(p.pack));
      Result<std::shared_ptr<PackStore>> store =
          OpenPack(MemorySource(p.pack), *MemorySource(p.idx), static_cast<int64_t>(p.pack.size()));
      ASSERT_TRUE(store.ok()) << store.status().message();
      ExpectStoreServes(**store, all, p.name);

      // The same through files read with pread.
      Result<FileSource> packFile = OpenFileSource((p.dir.path() / "p.pack").string());
      Result<FileSource> idxFile = OpenFileSource((p.dir.path() / "p.idx").string());
      ASSERT_TRUE(packFile.ok() && idxFile.ok());
      Result<std::shared_ptr<PackStore>> fromFiles = OpenPack(packFile->source, *idxFile->source, packFile->size);
      ASSERT_TRUE(fromFiles.ok()) << fromFiles.status().message();
      ExpectStoreServes(**fromFiles, all, p.name);
    }
  }
}

TEST(PackStore, FindsIdsOfEitherCaseAndOnlyListedOnes) {
  Repo repo;
  MakeHistory(repo, 2);
  IndexedPack p;
  p.pack = repo.Git({"pack-objects", "--stdout", "-q"}, repo.Git({"rev-list", "--objects", "--all"}));
  IndexWithGit(p);
  auto store = OpenPack(MemorySource(p.pack), *MemorySource(p.idx), static_cast<int64_t>(p.pack.size()));
  ASSERT_TRUE(store.ok());
  const PackStore& s = **store;
  // Walks the ids in index order; lookups must succeed both for the id as listed and in capitals,
  // and give the same object.
  for (size_t i = 0; i < s.ObjectCount(); ++i) {
    std::string upper = s.IdAt(i);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(s.Has(s.IdAt(i)));
    EXPECT_TRUE(s.Has(upper));
    Result<Object> a = s.Get(upper), b = s.Get(s.IdAt(i));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
  }
  // All zeros and all f's fall in the first and last fanout buckets, where a lookup has no entry
  // before it or none after it. The two ids that follow are too short and not hex.
  const std::string missing(40, '0');
  EXPECT_FALSE(s.Has(missing));
  EXPECT_FALSE(s.Has("ffffffffffffffffffffffffffffffffffffffff"));
  EXPECT_FALSE(s.Has("abc"));
  EXPECT_FALSE(s.Has(std::string(40, 'z')));
  EXPECT_EQ(s.Get(missing).status().message(), "pack: " + missing + " not in index");
  EXPECT_EQ(s.Get(missing).status().code(), Status::Code::kNotFound);
}

TEST(PackStore, ManyThreadsReadAtOnce) {
  Repo repo;
  MakeHistory(repo, 5);
  const Objects all = repo.AllObjects();
  IndexedPack p;
  p.pack = repo.Git({"pack-objects", "--stdout", "-q", "--delta-base-offset"},
                    repo.Git({"rev-list", "--objects", "--all"}));
  IndexWithGit(p);
  auto store = OpenPack(MemorySource(p.pack), *MemorySource(p.idx), static_cast<int64_t>(p.pack.size()));
  ASSERT_TRUE(store.ok());
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // References to the locals are shared by all threads, but t is copied, since the loop changes
    // it while the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (const auto& [id, obj] : all) {
          // Half of the threads skip any given object, so each one is read by 4 threads in 3
          // rounds. Threads overlap on the same ids while others work on different ones.
          if ((id[0] + t) % 2 == 0) continue;
          Result<Object> got = (*store)->Get(id);
          if (!got.ok() || got->body != obj.second) ++bad;
        }
      }
    });
  }
  // The threads use locals of this test by reference, so they must end before the count is read
  // and the locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// A pack source that counts its reads and is not held in memory as far as
// the store can tell, so every inflation shows as reads.
class CountingSource : public RandomAccess {
 public:
  explicit CountingSource(std::string bytes) : bytes_(std::move(bytes)) {}
  // Reading at or past the end is no error: the status stays OK and *got says how many bytes there
  // were. The position is compared with the size before subtracting, as the unsigned difference
  // would wrap.
  Status ReadAt(uint64_t pos, char* out, size_t n, size_t* got) const override {
    ++reads;
    *got = pos >= bytes_.size() ? 0 : std::min<uint64_t>(n, bytes_.size() - pos);
    if (*got > 0) std::memcpy(out, bytes_.data() + pos, *got);
    return Status::OK();
  }
  // Mutable because ReadAt is const, and atomic because a source may be read from several threads.
  mutable std::atomic<int64_t> reads{0};

 private:
  std::string bytes_;
};

// Keeps the source under its own type beside the store, so a test can look at the read counter.
// The store pointer stays null when opening failed, which callers check before using it.
struct CountedStore {
  std::shared_ptr<CountingSource> source;
  std::shared_ptr<PackStore> store;
};

CountedStore OpenCounted(const PackWriter& w) {
  const std::string pack = w.Finish();
  CountedStore c;
  c.source = std::make_shared<CountingSource>(pack);
  auto store = OpenPack(c.source, *MemorySource(w.Index(pack)), static_cast<int64_t>(pack.size()));
  EXPECT_TRUE(store.ok()) << store.status().message();
  if (store.ok()) c.store = *store;
  return c;
}

TEST(PackStore, CachesObjectsUpToItsBudget) {
  PackWriter w;
  const std::string bigBlob(5 << 20, 'b');
  std::vector<TreeEntry> entries;
  for (int i = 0; i < 30000; ++i) {
    // The ids only have to be well formed; the blobs are not in the pack. An entry takes 33 bytes
    // plus the digits of its number, which makes 1128890 bytes in total, just over the 1 MiB
    // asserted below.
    entries.push_back({"100644", "file-" + std::to_string(i), Hash("blob", std::to_string(i))});
  }
  const std::string tree = EncodeTree(entries).value();
  ASSERT_GT(tree.size(), 1u << 20);
  w.AddObject("blob", bigBlob);
  w.AddObject("tree", tree);
  CountedStore c = OpenCounted(w);
  ASSERT_TRUE(c.store);

  // Opening the pack has already caused reads, so only the difference made by one Get counts. Zero
  // means that the object came from memory.
  auto readsFor = [&](const std::string& id) {
    const int64_t before = c.source->reads;
    EXPECT_TRUE(c.store->Get(id).ok());
    return c.source->reads - before;
  };
  const std::string blobId = Hash("blob", bigBlob), treeId = Hash("tree", tree);
  EXPECT_GT(readsFor(blobId), 0);
  EXPECT_GT(readsFor(blobId), 0) << "blobs over 4 MiB are inflated every time";
  EXPECT_GT(readsFor(treeId), 0);
  EXPECT_EQ(readsFor(treeId), 0) << "the tree comes from the cache";
  // The blob was fetched twice and still takes no room in the cache; only the tree is counted.
  EXPECT_EQ(c.store->CachedObjects(), 1u);
  EXPECT_EQ(c.store->CachedBytes(), static_cast<int64_t>(tree.size()));
}

TEST(PackStore, DropsTheWholeCacheWhenAnObjectWouldOverflowIt) {
  PackWriter w;
  std::vector<std::string> ids;
  for (int i = 0; i < 17; ++i) {
    const std::string body(PackStore::kMaxCachedBlob, static_cast<char>('a' + i));  // exactly 4 MiB: cached
    w.AddObject("blob", body);
    ids.push_back(Hash("blob", body));
  }
  CountedStore c = OpenCounted(w);
  ASSERT_TRUE(c.store);
  // Sixteen blobs of 4 MiB fill the budget of 64 MiB exactly, which is still allowed.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(c.store->Get(ids[i]).ok());
  EXPECT_EQ(c.store->CachedObjects(), 16u);
  EXPECT_EQ(c.store->CachedBytes(), PackStore::kCacheBudget);
  // The seventeenth would bring the total to 68 MiB, so the other sixteen are dropped together and
  // this one is kept alone.
  ASSERT_TRUE(c.store->Get(ids[16]).ok());
  EXPECT_EQ(c.store->CachedObjects(), 1u);
  EXPECT_EQ(c.store->CachedBytes(), PackStore::kMaxCachedBlob);
  const int64_t before = c.source->reads;
  EXPECT_TRUE(c.store->Get(ids[16]).ok());
  EXPECT_EQ(c.source->reads, before) << "the last object is the one cached";
}

// A chain of `depth` offset deltas above one blob; returns the top's id.
std::string Chain(PackWriter& w, int depth, std::vector<uint64_t>* offsets = nullptr) {
  std::string body = "base\n";
  // AddObject and AddOfsDelta return the offset of the entry they wrote, which the next delta
  // needs as its base. The offsets list therefore starts with the plain blob, followed by one
  // offset per delta.
  uint64_t at = w.AddObject("blob", body);
  if (offsets != nullptr) offsets->push_back(at);
  for (int i = 0; i < depth; ++i) {
    const std::string next = "object at step " + std::to_string(i) + "\n";
    at = w.AddOfsDelta(at, "blob", body, next);
    if (offsets != nullptr) offsets->push_back(at);
    body = next;
  }
  return Hash("blob", body);
}

// A delta made of copies of [offset, offset + size) ranges of the base.
std::string Copies(uint64_t source, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  std::string d;
  uint64_t target = 0;
  for (const auto& r : ranges) target += r.second;
  // A delta begins with the base size and the result size, seven bits per byte with the lowest
  // first and the high bit set while more follow: 1024 becomes 0x80 0x08.
  for (uint64_t v : {source, target}) {
    do {
      unsigned char b = v & 0x7f;
      v >>= 7;
      if (v != 0) b |= 0x80;
      d += static_cast<char>(b);
    } while (v != 0);
  }
  for (auto [offset, size] : ranges) {
    while (size > 0) {
      // One copy instruction has three size bytes, so longer ranges are split into pieces of at
      // most 0xff0000. A piece is at least 1 byte, which matters because a size of 0 would mean
      // 65536.
      const uint64_t n = std::min<uint64_t>(size, 0xff0000);
      // The high bit marks a copy, the low four bits announce four offset bytes and the next three
      // bits three size bytes. All of them are written, even zeros, so offsets must stay below
      // 2^32.
      d += static_cast<char>(0x80 | 0x0f | 0x70);
      for (int i = 0; i < 4; ++i) d += static_cast<char>((offset >> (8 * i)) & 0xff);
      for (int i = 0; i < 3; ++i) d += static_cast<char>((n >> (8 * i)) & 0xff);
      offset += n;
      size -= n;
    }
  }
  return d;
}

TEST(PackStore, FollowsDeltaChainsUpTo64Deep) {
  for (int depth : {64, 65}) {
    PackWriter w;
    std::vector<uint64_t> offsets;
    const std::string top = Chain(w, depth, &offsets);
    const std::string pack = w.Finish();
    auto store = OpenPack(MemorySource(pack), *MemorySource(w.Index(pack)), static_cast<int64_t>(pack.size()));
    ASSERT_TRUE(store.ok());
    Result<Object> got = (*store)->Get(top);
    if (depth == 64) {
      EXPECT_TRUE(got.ok()) << got.status().message();
    } else {
      ASSERT_FALSE(got.ok());
      // The walk goes from the top towards the base, so the offset in the message is that of the
      // plain blob at the bottom, the step that is one too many.
      EXPECT_EQ(got.status().message(), "pack: delta chain deeper than 64 at " + std::to_string(offsets[0]));
      // The limit concerns the object asked for, not the pack: the blob at the bottom needs no
      // deltas and can still be read.
      EXPECT_TRUE((*store)->Get(Hash("blob", "base\n")).ok());
    }
  }
}

TEST(PackStore, ReportsBrokenEntriesOneByOne) {
  PackWriter w;
  const std::string good = "good\n", base = "base body\n";
  w.AddObject("blob", good);
  const std::string missingBase = Hash("blob", "not in this pack");
  std::string raw;
  // A type 7 entry stores its base id as 20 raw bytes between the header and the compressed delta,
  // not as hex.
  text::DecodeHex(missingBase, raw);
  const std::string orphan = EncodeDelta("not in this pack", "orphan");
  w.AddEntry(7, orphan.size(), raw, orphan, Hash("blob", "orphan"));
  const uint64_t baseAt = w.AddObject("blob", base);
  const std::string wrongSource = EncodeDelta("another base", "x");
  // The distance counts back from the start of the delta's own entry, and NextOffset is where that
  // entry is about to be written. The base is found, but it has 10 bytes while the delta was made
  // for the 12 of "another base".
  w.AddEntry(6, wrongSource.size(), PackWriter::EncodeDistance(w.NextOffset() - baseAt), wrongSource,
             Hash("blob", "x"));
  const std::string far = EncodeDelta(base, "far");
  // A distance of 2^40 leads far before the start of the pack. It must be reported, not turned
  // into a huge offset by unsigned subtraction.
  w.AddEntry(6, far.size(), PackWriter::EncodeDistance(uint64_t{1} << 40), far, Hash("blob", "far"));
  std::string pack = w.Finish();
  const std::string idx = w.Index(pack);
  auto store = OpenPack(MemorySource(pack), *MemorySource(idx), static_cast<int64_t>(pack.size()));
  ASSERT_TRUE(store.ok());
  EXPECT_TRUE((*store)->Get(Hash("blob", good)).ok());
  EXPECT_EQ((*store)->Get(Hash("blob", "orphan")).status().message(),
            "pack: REF_DELTA base " + missingBase + ": pack: " + missingBase + " not in index");
  EXPECT_EQ((*store)->Get(Hash("blob", "x")).status().message(), "delta: base is 10 bytes, delta expects 12");
  Result<Object> outside = (*store)->Get(Hash("blob", "far"));
  ASSERT_FALSE(outside.ok());
  EXPECT_NE(outside.status().message().find("outside the pack (size " + std::to_string(pack.size()) + ")"),
            std::string::npos)
      << outside.status().message();

  // Damaging an entry's compressed bytes breaks that entry only: the store
  // does not verify the pack's checksum.
  const size_t goodData = 12 + PackEntryHeader(3, good.size()).size();
  pack[goodData] = 0x00;
  auto damaged = OpenPack(MemorySource(pack), *MemorySource(idx), static_cast<int64_t>(pack.size()));
  ASSERT_TRUE(damaged.ok());
  EXPECT_EQ((*damaged)->Get(Hash("blob", good)).status().message(), "pack: entry at 12: zlib: invalid header");
  EXPECT_TRUE((*damaged)->Get(Hash("blob", base)).ok());
}

TEST(OpenPack, RejectsBadIndexes) {
  PackWriter w;
  for (int i = 0; i < 40; ++i) w.AddObject("blob", "object " + std::to_string(i));
  const std::string pack = w.Finish();
  const std::string idx = w.Index(pack);
  const auto size = static_cast<int64_t>(pack.size());
  auto open = [&](const std::string& index, int64_t packSize) {
    return OpenPack(MemorySource(pack), *MemorySource(index), packSize).status().message();
  };
  std::string fan = idx;
  // The fanout table starts at byte 8 with 4 bytes per entry, highest byte first, so these are the
  // two low bytes of entry 7. It becomes 65535 against at most 40 in entry 8, and the error names
  // the entry that is too small.
  fan[8 + 4 * 7 + 3] = static_cast<char>(0xff);  // fanout[7] above fanout[8..]
  fan[8 + 4 * 7 + 2] = static_cast<char>(0xff);
  std::string version = idx;
  version[7] = 3;
  // Without its first 8 bytes the index starts at the fanout table, as the older index format
  // does, and the first fanout value is then read as the magic.
  std::string v1 = idx.substr(8);
  std::string large = w.Index(pack, 0);  // every offset in the 64-bit table
  // A pack needs at least 32 bytes: 12 of header and 20 of checksum.
  EXPECT_EQ(open(idx, 31), "pack: 31 bytes, too small for a packfile");
  // Magic, version and 256 fanout entries take 8 + 1024 = 1032 bytes, so 1000 cut the header in
  // the middle. Throughout these cases "EOF" means that nothing was there to read, and "unexpected
  // EOF" that only a part was.
  EXPECT_EQ(open(idx.substr(0, 1000), size), "pack: idx header: unexpected EOF");
  EXPECT_EQ(open("", size), "pack: idx header: EOF");
  EXPECT_EQ(open(v1, size), "pack: idx magic " + text::HexLower(v1.substr(0, 4)) + ", want a v2 index");
  EXPECT_EQ(open(version, size), "pack: idx version 3, want 2");
  EXPECT_EQ(open(fan, size), "pack: idx fanout is not non-decreasing at 8");
  EXPECT_EQ(open(idx.substr(0, 1032 + 20 * 40 - 1), size), "pack: idx sha table: unexpected EOF");
  // The ids are complete here. In the v2 layout the CRC values come next, yet the message names
  // the offset table behind them.
  EXPECT_EQ(open(idx.substr(0, 1032 + 20 * 40), size), "pack: idx offset table: EOF");
  // An object takes 20 bytes of id, 4 of CRC and 4 of offset, then 8 in the large table. The last
  // of the 40 large offsets is cut off.
  EXPECT_EQ(open(large.substr(0, 1032 + 28 * 40 + 8 * 39), size), "pack: idx large-offset table: unexpected EOF");
  // The trailer is sought in the last 20 bytes of the stated size: 10 bytes too many leave half of
  // it readable, and 100 too many leave nothing.
  EXPECT_EQ(open(idx, size + 10), "pack: trailer: unexpected EOF");
  EXPECT_EQ(open(idx, size + 100), "pack: trailer: EOF");
  EXPECT_TRUE(OpenPack(MemorySource(pack), *MemorySource(large), size).ok());
  // A fanout that claims four billion objects fails on the missing table
  // instead of allocating for it.
  std::string huge = idx.substr(0, 1032);
  // Entry 255 is the total number of objects, here 4294967295, and the index ends right after it.
  for (int i = 0; i < 4; ++i) huge[8 + 4 * 255 + i] = static_cast<char>(0xff);
  EXPECT_EQ(open(huge, size), "pack: idx sha table: EOF");
}

TEST(PackStore, DecreasingFanoutAtEntry7IsReportedAt7) {
  PackWriter w;
  w.AddObject("blob", "x");
  const std::string pack = w.Finish();
  std::string idx = w.Index(pack);
  // Make fanout[6] larger than fanout[7].
  idx[8 + 4 * 6 + 3] = 5;
  // With one object in the pack, entry 7 is 0 or 1 and thus below the 5 set in entry 6. Together
  // with the test above, this covers a drop both into and out of the same entry.
  EXPECT_EQ(OpenPack(MemorySource(pack), *MemorySource(idx), static_cast<int64_t>(pack.size())).status().message(),
            "pack: idx fanout is not non-decreasing at 7");
}

std::string Blob(PackWriter& w, const std::string& body) {
  w.AddObject("blob", body);
  return Hash("blob", body);
}

TEST(ReadPack, RejectsBadPacksWithTheirMessages) {
  PackWriter one;
  Blob(one, "hello\n");
  const std::string good = one.Finish();
  std::string flipped = good;
  // Byte 14 lies in the compressed data. The checksum is not renewed, so the change has to be
  // caught there, before anything is inflated.
  flipped[14] ^= 1;
  // The header claims 0x64 = 100 objects. With 12 bytes of header and 48 of filler, of which
  // Rechecksum replaces the last 20, the pack has 60 bytes, too few for that many entries.
  std::string sixty = "PACK" + std::string("\0\0\0\2\0\0\0\x64", 8) + std::string(48, '\0');
  sixty = Rechecksum(sixty);
  ASSERT_EQ(sixty.size(), 60u);

  PackWriter badType;
  badType.AddRaw(PackEntryHeader(5, 0) + "junk");
  PackWriter sizeOverflow;
  // 0xbf is a type 3 header with size bits and a continuation mark. Ten more groups of seven bits
  // follow, 74 bits with the first four, which no 64-bit size can hold.
  sizeOverflow.AddRaw("\xbf" + std::string(10, '\xff') + "\x01");
  PackWriter distOverflow;
  distOverflow.AddRaw(PackEntryHeader(6, 1) + std::string(10, '\xff') + "\x01");
  PackWriter cutHeader;
  // The continuation bit is set but no byte follows. The next pack stops after 7 of the 20 bytes
  // of a base id, so there the end is unexpected.
  cutHeader.AddRaw("\xb5");
  PackWriter cutBaseId;
  cutBaseId.AddRaw(PackEntryHeader(7, 1) + std::string(7, 'i'));
  PackWriter lying, liesLow;
  // The second argument is the size the entry declares, whatever the data really holds: 3 against
  // 15 bytes here, and 100 against 10 in the next line.
  lying.AddEntry(3, 3, {}, "more than three");
  liesLow.AddEntry(3, 100, {}, "ten bytes.");
  PackWriter bomb;
  // 64 MiB of zeros compress to very little, and the entry admits to only 10 bytes. The declared
  // size has to bound the inflation, not just be compared with its result.
  bomb.AddEntry(3, 10, {}, std::string(64 << 20, '\0'));
  PackWriter tooBig;
  tooBig.AddEntry(3, uint64_t{1} << 40, {}, "x");
  PackWriter badZlib;
  badZlib.AddRaw(PackEntryHeader(3, 1) + "\x12\x34 not zlib");
  PackWriter badAdler;
  {
    std::string z = PackEntryHeader(3, 5);
    std::string data = zlib::Deflate({"hello"}, -1);
    // A zlib stream ends with its Adler-32 checksum, so the text still inflates correctly and only
    // the final comparison fails.
    data.back() ^= 1;
    badAdler.AddRaw(z + data);
  }
  PackWriter cutStream;
  cutStream.AddRaw(PackEntryHeader(3, 5) + zlib::Deflate({"hello"}, -1).substr(0, 5));

  // The cases also fix the order of the checks: changed first letters are reported as no packfile
  // although the checksum no longer fits either. The pack that claims 3 objects but holds one
  // fails at object 1, since counting starts at 0.
  struct Case {
    const char* what;
    std::string pack, message;
  } cases[] = {
      {"31 bytes", good.substr(0, 31), "pack: not a packfile"},
      {"other letters", "KCAP" + good.substr(4), "pack: not a packfile"},
      {"one changed byte", flipped, "pack: checksum mismatch"},
      {"version 4", one.Finish(4), "pack: version 4"},
      {"version 1", one.Finish(1), "pack: version 1"},
      {"count beyond the bytes", sixty, "pack: 100 objects in 60 bytes"},
      {"count beyond the entries", one.Finish(2, 3), "pack: object 1: EOF"},
      {"entry type 5", badType.Finish(), "pack: object 0: pack: entry at 12: type 5"},
      {"size varint overflows", sizeOverflow.Finish(), "pack: object 0: pack: entry at 12: object size overflows"},
      {"distance overflows", distOverflow.Finish(),
       "pack: object 0: pack: entry at 12: offset delta distance overflows"},
      {"header cut", cutHeader.Finish(), "pack: object 0: EOF"},
      {"base id cut", cutBaseId.Finish(), "pack: object 0: unexpected EOF"},
      {"declared size too small", lying.Finish(),
       "pack: object 0: pack: entry at 12: inflates past its declared size of 3 bytes"},
      {"declared size too large", liesLow.Finish(), "pack: object 0: pack: entry at 12: inflates to 10 bytes, declared 100"},
      {"zlib bomb", bomb.Finish(), "pack: object 0: pack: entry at 12: inflates past its declared size of 10 bytes"},
      {"size over the limit", tooBig.Finish(),
       "pack: object 0: pack: entry at 12: declares 1099511627776 bytes, over the limit of 536870912"},
      {"not zlib", badZlib.Finish(), "pack: object 0: pack: entry at 12: zlib: invalid header"},
      {"bad adler", badAdler.Finish(), "pack: object 0: pack: entry at 12: zlib: invalid checksum"},
      {"stream cut", cutStream.Finish(), "pack: object 0: pack: entry at 12: unexpected EOF"},
  };
  EXPECT_TRUE(ReadPack(one.Finish(3)).ok()) << "version 3 shares the entry layout";
  for (const Case& c : cases) {
    Result<std::map<std::string, Object>> r = ReadPack(c.pack);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.status().message(), c.message) << c.what;
  }
}

TEST(ReadPack, SurvivesEveryTruncationAndByteFlip) {
  Repo repo;
  MakeHistory(repo, 2);
  const std::string pack = repo.Git({"pack-objects", "--stdout", "-q", "--delta-base-offset"},
                                    repo.Git({"rev-list", "--objects", "--all"}));
  ASSERT_TRUE(ReadPack(pack).ok());
  for (size_t cut = 0; cut < pack.size() - 20; cut += 7) {
    // Cut, then given a valid checksum so the entries themselves are read.
    Result<std::map<std::string, Object>> r = ReadPack(Rechecksum(pack.substr(0, cut) + std::string(20, '\0')));
    // A cut loses entries or part of one while the header still claims the full count, so no
    // shortened pack may be accepted.
    EXPECT_FALSE(r.ok()) << "cut at " << cut;
  }
  for (size_t at = 12; at < pack.size() - 20; at += 5) {
    std::string damaged = pack;
    // XOR with a value other than zero is sure to change the byte. The loop starts at 12 to leave
    // the header intact. Failing is a fine outcome here; what counts is that reading comes to an
    // orderly end.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
    Result<std::map<std::string, Object>> r = ReadPack(Rechecksum(damaged));
    if (r.ok()) {
      // A flip inside stored data can still inflate; the ids then tell.
      EXPECT_EQ(r->size(), ReadPack(pack)->size());
    }
  }
}

TEST(ReadPack, ResolvesDeltasInAnyOrderAndEntersEachObjectOnce) {
  const std::string base = "the base object\n", target = "the base object, changed\n";
  const std::string baseId = Hash("blob", base);
  {  // A reference delta before its base.
    PackWriter w;
    // The base is not known yet when this entry is read, so the delta has to wait until the rest
    // of the pack has been seen.
    w.AddRefDelta(baseId, "blob", base, target);
    w.AddObject("blob", base);
    w.AddObject("blob", base);  // present twice
    Result<std::map<std::string, Object>> r = ReadPack(w.Finish());
    ASSERT_TRUE(r.ok()) << r.status().message();
    // One entry for the base, although it was stored twice, and one for the target.
    EXPECT_EQ(r->size(), 2u);
    EXPECT_EQ(r->at(Hash("blob", target)).body, target);
  }
  {  // Only a reference delta: the lookup gives the base.
    PackWriter w;
    w.AddRefDelta(baseId, "blob", base, target);
    const std::string pack = w.Finish();
    int asked = 0;
    ObjectLookup lookup = [&](const std::string& id, Object& out) {
      ++asked;
      if (id != baseId) return false;
      out = {"blob", base};
      return true;
    };
    Result<std::map<std::string, Object>> r = ReadPack(pack, lookup);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at(Hash("blob", target)), (Object{"blob", target}));
    // The base is fetched once, and the size of 1 above shows that it does not become part of the
    // result.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(ReadPack(pack).status().message(),
              "pack: 1 delta(s) name a base that is neither in the pack nor known");
  }
  {  // An offset delta whose distance is 0 names itself and never resolves;
     // a delta that does not apply to its base stays open too.
    PackWriter w;
    const uint64_t at = w.AddObject("blob", base);
    const std::string d = EncodeDelta(base, target);
    w.AddEntry(6, d.size(), PackWriter::EncodeDistance(0), d);
    // This delta expects a base of 14 bytes, but the blob has 16. ReadPack counts it with the
    // unresolved ones instead of passing on the error from applying it, which gives the 2 in the
    // message.
    const std::string wrong = EncodeDelta("different size", target);
    w.AddEntry(6, wrong.size(), PackWriter::EncodeDistance(w.NextOffset() - at), wrong);
    EXPECT_EQ(ReadPack(w.Finish()).status().message(),
              "pack: 2 delta(s) name a base that is neither in the pack nor known");
  }
  {  // Commits, trees and tags keep their kinds through deltas.
    PackWriter w;
    const std::string tag1 = "object " + baseId + "\ntype blob\ntag v1\n\nfirst\n";
    const std::string tag2 = "object " + baseId + "\ntype blob\ntag v2\n\nsecond\n";
    const uint64_t at = w.AddObject("tag", tag1);
    // An offset delta entry has no kind of its own; it takes the one of the object at the end of
    // its chain, so the id comes out right only if "tag" is carried along.
    w.AddOfsDelta(at, "tag", tag1, tag2);
    Result<std::map<std::string, Object>> r = ReadPack(w.Finish());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->at(Hash("tag", tag2)).kind, "tag");
  }
}

TEST(ReadPack, BoundsDeltaChainsAndHeldBytes) {
  for (int depth : {4096, 4097}) {
    PackWriter w;
    const std::string top = Chain(w, depth);
    Result<std::map<std::string, Object>> r = ReadPack(w.Finish());
    if (depth == 4096) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      // 4096 deltas and the blob below them. ReadPack allows far longer chains than the 64 steps
      // of a PackStore.
      EXPECT_EQ(r->size(), 4097u);
      EXPECT_EQ(r->count(top), 1u);
    } else {
      ASSERT_FALSE(r.ok());
      // rfind with position 0 tests for a prefix, leaving open which offset is named.
      EXPECT_EQ(r.status().message().rfind("pack: delta chain deeper than 4096 at ", 0), 0u) << r.status().message();
      EXPECT_EQ(r.status().code(), Status::Code::kLimitExceeded);
    }
  }
  // Deltas that double their base would make 2^k bytes out of k entries.
  PackWriter w;
  uint64_t size = 1024;
  uint64_t at = w.AddObject("blob", std::string(size, 'x'));
  for (int i = 0; i < 20; ++i, size *= 2) {
    // Copies the whole base twice. The last object would have 1 GiB, though the pack holds only 21
    // small entries. The objects add up to 1024 * (2^(k+1) - 1) bytes after k deltas, which passes
    // the limit of 64 MiB at k = 16.
    const std::string delta = Copies(size, {{0, size}, {0, size}});
    at = w.AddEntry(6, delta.size(), PackWriter::EncodeDistance(w.NextOffset() - at), delta);
  }
  PackLimits limits;
  limits.maxTotalBytes = 64 << 20;
  Result<std::map<std::string, Object>> r = ReadPack(w.Finish(), nullptr, limits);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "pack: inflated objects exceed 67108864 bytes");
}

TEST(ApplyDelta, FollowsGitsDeltaFormat) {
  const std::string base = "0123456789abcdefghij";
  // Writes a size the way a delta header stores it, so that 70000 becomes 0xf0 0xa2 0x04.
  auto size = [](uint64_t v) {
    std::string s;
    do {
      unsigned char b = v & 0x7f;
      v >>= 7;
      if (v != 0) b |= 0x80;
      s += static_cast<char>(b);
    } while (v != 0);
    return s;
  };
  const std::string big(70000, 'q');
  // An empty message means that the delta must apply and give `out`. In the first case 0x91
  // announces one offset and one size byte, so 0x0a 0x04 copies "abcd" from position 10; 0x03
  // inserts the next three bytes; and 0x90 with a lone size byte copies "01" from position 0. The
  // copy past the base asks for 4 bytes at 18 of 20.
  struct Case {
    const char* what;
    std::string base, delta, out, message;
  } cases[] = {
      {"copy and insert", base, size(20) + size(9) + "\x91\x0a\x04" + "\x03XYZ" + "\x90\x02", "abcdXYZ01", ""},
      {"copy of size 0 means 65536", big, size(70000) + size(65536) + "\x80", std::string(65536, 'q'), ""},
      {"empty target", base, size(20) + size(0), "", ""},
      {"source size differs", base, size(21) + size(1) + "\x01x", "", "delta: base is 20 bytes, delta expects 21"},
      {"bad target size", base, size(20) + std::string(9, '\xff') + "\x01", "", "delta: bad target size"},
      {"truncated copy", base, size(20) + size(4) + "\x91\x0a", "", "delta: truncated copy instruction"},
      {"copy past the base", base, size(20) + size(4) + "\x91\x12\x04", "", "delta: copy past the base"},
      {"copy far past the base", base, size(20) + size(4) + "\xbf\xff\xff\xff\xff\xff\xff\xff", "",
       "delta: copy past the base"},
      {"insert past the end", base, size(20) + size(4) + "\x05" "ab", "", "delta: insert past the end"},
      {"reserved instruction", base, size(20) + size(4) + std::string(1, '\0'), "", "delta: reserved instruction"},
      {"too little output", base, size(20) + size(5) + "\x02xy", "", "delta: produced 2 bytes, expected 5"},
      {"too much output", base, size(20) + size(1) + "\x02xy", "", "delta: produced 2 bytes, expected 1"},
      {"size groups after the tenth are dropped", base,
       size(20) + std::string("\x81\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00", 12) + "\x01z", "z", ""},
      {"a delta that ends inside its size", "", "\x80", "", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> r = applyDelta(c.base, c.delta);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.status().message();
      EXPECT_EQ(*r, c.out) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.status().message(), c.message) << c.what;
    }
  }
  // A delta that says it makes a terabyte out of a few copies is refused
  // before anything is allocated.
  std::string bomb = size(base.size()) + size(uint64_t{1} << 40);
  // The only instruction copies 16 bytes, so the shortfall is what gets reported, not the claimed
  // size.
  Result<std::string> r = applyDelta(base, bomb + "\x90\x10");
  EXPECT_EQ(r.status().message(), "delta: produced 16 bytes, expected 1099511627776");
  std::string copies;
  for (int i = 0; i < 1000; ++i) copies += "\xf0\xff\xff\xff";  // copy 16777215 bytes from 0
  // The base has one byte more than a single copy takes, and the declared size matches what 1000
  // copies would make. The delta is consistent in itself, and only the limit on the target size
  // stops it.
  EXPECT_EQ(applyDelta(std::string(0x1000000, 'm'), size(0x1000000) + size(uint64_t{1000} * 0xffffff) + copies)
                .status()
                .message(),
            "delta: target of 16777215000 bytes exceeds the limit of 536870912");
}

}  // namespace
}  // namespace gitwire
