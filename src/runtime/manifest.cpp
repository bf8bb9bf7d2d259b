/*
 * Turns a seed document into a world of records checked against the manifest, and finds the
 * records that would still lack required fields. ParseSeed walks registers and keys in byte order,
 * gathers refusals as it goes instead of stopping at the first bad entry, and hands out the world
 * when there were none. SeedGaps takes such a world and asks its callback which fields each record
 * would have once merged, then compares them with the declared ones.
 */
#include "runtime/manifest.hpp"

#include "json/bulk_storage.hpp"

#include <algorithm>

namespace runtime {

namespace {

const char kSeedNotObject[] = "seed body must be a JSON object of register id -> {key -> record}";

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The keys of an object in byte order (the parser keeps the last of duplicates).
std::vector<std::string_view> sortedKeys(const json::Object& o) {
  // The views point into the object's own keys, so they hold only while no member is added or
  // removed. ParseSeed moves values out during its walk but leaves the keys in place.
  std::vector<std::string_view> keys;
  keys.reserve(o.size());
  for (const auto& kv : o) keys.emplace_back(kv.key().data(), kv.key().size());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace

json::Object SeedError::ToJSON() const {
  json::Object o;
  o["register"] = Register;
  // A refusal of a whole register, or of an empty record key, has no key to show.
  if (!Key.empty()) o["key"] = Key;
  o["error"] = Message;
  return o;
}

std::string SeedGap::message() const {
  std::string m = "record " + json::Quote(Key) + " is missing " + std::to_string(MissingRequired.size()) +
                  " required field(s): " + joined(MissingRequired, ", ");
  // The count covers all the missing optional fields but at most three are named: with a, b, c, d
  // and e missing the text ends "(and 5 optional, e.g. a, b, c)".
  if (!MissingOptional.empty()) {
    std::vector<std::string> firstFew(MissingOptional.begin(),
                                      MissingOptional.begin() + std::min<size_t>(3, MissingOptional.size()));
    m += " (and " + std::to_string(MissingOptional.size()) + " optional, e.g. " + joined(firstFew, ", ") + ")";
  }
  return m;
}

bool IsReservedRegisterKind(std::string_view kind) { return kind == "clock" || kind == "entropy"; }

// The pointer leads into Registers, so it holds only until that vector changes.
const RegisterSpec* SeedManifest::Find(std::string_view id) const {
  for (const auto& r : Registers)
    if (r.ID == id) return &r;
  return nullptr;
}

ParsedSeed SeedManifest::ParseSeed(std::string_view doc) const {
  ParsedSeed out;
  if (TrimSpace(doc).empty()) return out;

  json::ParseResult parsed = json::ParseLarge(doc);
  // Text that does not parse and valid JSON that is no object get the same message, and nothing is
  // walked.
  if (!parsed.ok || !parsed.value.is_object()) {
    out.errors.push_back({"", "", kSeedNotObject});
    return out;
  }
  // Records are moved out of the parsed document, never copied: a world may
  // be large.
  json::Object& top = parsed.value.get_object();

  std::vector<std::string> ids;
  for (const auto& r : Registers) ids.push_back(r.ID);
  std::sort(ids.begin(), ids.end());

  World seed;
  for (std::string_view id : sortedKeys(top)) {
    const std::string reg(id);
    const RegisterSpec* spec = Find(id);
    if (!spec) {
      out.errors.push_back({reg, "", "unknown register " + json::Quote(id) + "; this twin has: " + joined(ids, ", ")});
      continue;
    }
    if (IsReservedRegisterKind(spec->Kind)) {
      const char* via = spec->Kind == "clock" ? "/_velmor/clock" : "/_velmor/seed-rng";
      out.errors.push_back({reg, "", reg + " is a " + spec->Kind + " register; seed it via " + via});
      continue;
    }
    json::Value* v = top.if_contains(id);
    if (!v || !(v->is_object() || v->is_null())) {
      out.errors.push_back({reg, "", reg + " value must be an object of key -> record"});
      continue;
    }
    auto& records = seed[reg];  // a register given as {} or null is kept, empty
    if (v->is_null()) continue;
    json::Object& recs = v->get_object();
    for (std::string_view key : sortedKeys(recs)) {
      if (key.empty()) {
        out.errors.push_back({reg, "", "record key must be a non-empty string"});
        continue;
      }
      json::Value* rec = recs.if_contains(key);
      if (!rec || !rec->is_object()) {
        out.errors.push_back({reg, std::string(key), "record " + json::Quote(key) + " must be a JSON object"});
        continue;
      }
      records.emplace(std::string(key), MakeRecord(std::move(rec->get_object())));
    }
  }
  // A document of {} has no errors and gives an empty world, while a blank one returned earlier
  // with the seed unset.
  if (out.errors.empty()) out.seed = std::move(seed);
  return out;
}

std::vector<SeedGap> SeedManifest::SeedGaps(const World& seed, const PostMergeFieldsFn& postMerge) const {
  std::vector<SeedGap> gaps;
  for (const auto& [reg, records] : seed) {
    const RegisterSpec* spec = Find(reg);
    if (!spec || spec->Fields.empty() || IsReservedRegisterKind(spec->Kind)) continue;
    for (const auto& [key, rec] : records) {
      // A null record stands for one with no fields, since the callback takes a reference.
      static const json::Object kEmpty;
      const std::set<std::string> have = postMerge(reg, key, rec ? *rec : kEmpty);
      SeedGap gap{reg, key, {}, {}};
      for (const auto& f : spec->Fields) {
        if (have.count(f.Name)) continue;
        (f.Required ? gap.MissingRequired : gap.MissingOptional).push_back(f.Name);
      }
      // Missing optional fields alone make no gap; they only accompany a missing required one.
      if (!gap.MissingRequired.empty()) gaps.push_back(std::move(gap));
    }
  }
  return gaps;
}

}  // namespace runtime
