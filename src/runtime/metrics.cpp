/*
 * Keeps an install id on disk and posts usage reports that carry it. installIDPaths gives the
 * candidate places, and installID reads the id from them in order or makes a new one and stores it
 * in the first place that can be written. sendTamberReport works out the uptime, has tamberReport
 * build the JSON text from the id and the route counts, and posts it under a deadline.
 */
#include "runtime/metrics.hpp"

#include "json/json.hpp"
#include "runtime/buildinfo.hpp"
#include "runtime/http_client.hpp"
#include "runtime/process.hpp"
#include "runtime/values.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace runtime {

// Chosen when the program is built, not when it runs.
std::string reportOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

std::string reportArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

namespace {

std::string exeDir() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the text is built from the returned length. Where the
  // link does not exist the folder is empty and installIDPaths skips this place.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, static_cast<size_t>(n));
  const size_t slash = p.rfind('/');
  // The slash is dropped except for the root: /opt/app/twin gives /opt/app, and /twin gives /
  // rather than an empty text.
  return slash == std::string::npos ? std::string() : p.substr(0, slash == 0 ? 1 : slash);
}

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string userConfigDir() {
  const std::string xdg = envText("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME, so the place does not depend on the
  // working directory.
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  const std::string home = envText("HOME");
  if (home.empty()) return {};
  return home + "/.config";
}

// Makes one level only, so parents must come first. A path that exists already counts when it is a
// folder or a link to one.
bool ensureDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool readSmallFile(const std::string& path, std::string& out) {
  // O_NOFOLLOW makes the open fail when the file itself is a link, and installID then goes on to
  // the next place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256];
  out.clear();
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 4096) break;  // an id file is tiny; anything larger is not one
  }
  ::close(fd);
  return true;
}

// Writes content to path through a new temporary file in the same folder and
// a rename: a planted link is never followed and no reader sees half a file.
bool writeFileAtomically(const std::string& path, const std::string& content) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  std::string tmpl = dir + "/.velmor-tamber-id.XXXXXX";
  // mkstemp writes the chosen name over the X characters, so it needs a writable buffer ending in
  // zero. The same buffer names the file for the rename or the unlink.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  // mkstemp creates the file for its owner alone; this lets other users read it.
  bool ok = ::fchmod(fd, 0644) == 0;
  size_t off = 0;
  while (ok && off < content.size()) {
    // A write may take only part of the text, so the loop goes on from the offset reached.
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += static_cast<size_t>(n);
  }
  // close stands first so that the descriptor is released even after a failed write; an error from
  // it also keeps the file from being renamed into place.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(name.data(), path.c_str()) == 0;
  if (!ok) ::unlink(name.data());
  return ok;
}

}  // namespace

std::vector<std::string> installIDPaths() {
  std::vector<std::string> out;
  const std::string dir = exeDir();
  if (!dir.empty()) out.push_back(dir + "/" + kInstallIDFile);
  const std::string cfg = userConfigDir();
  if (!cfg.empty()) {
    const std::string velmor = cfg + "/velmor";
    const std::string product = velmor + "/" + ShownProduct();
    // The order matters: each folder is made inside the one before, and the first failure leaves
    // this place out.
    if (ensureDir(cfg) && ensureDir(velmor) && ensureDir(product)) out.push_back(product + "/" + kInstallIDFile);
  }
  return out;
}

std::string installID(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::string content;
    if (!readSmallFile(p, content)) continue;
    const std::string_view t = TrimSpace(content);
    // Only the length is checked, after trimming the newline that is written behind the id; a text
    // of another length is passed over like an unreadable file.
    if (t.size() == 32) return std::string(t);
  }
  unsigned char raw[16];
  // Without random bytes the id is empty and nothing is written.
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  static const char hex[] = "0123456789abcdef";
  std::string id;
  // Each byte gives two digits, high half first (0x3f becomes "3f"), so 16 bytes make the 32
  // characters the check above accepts on the next run.
  for (unsigned char b : raw) {
    id += hex[b >> 4];
    id += hex[b & 0xF];
  }
  for (const auto& p : paths)
    if (writeFileAtomically(p, id + "\n")) return id;
  std::string list = "[";
  for (size_t i = 0; i < paths.size(); ++i) list += (i ? " " : "") + paths[i];
  list += "]";
  // Reached only when no place took the id; it is still returned and serves for this run.
  LogLine(std::string("velmor: could not write ") + kInstallIDFile + " under any of " + list +
          " \xE2\x80\x94 usage reports carry a fresh install id each run");
  return id;
}

std::string tamberReport(const std::string& event, int64_t uptimeSeconds, const std::string& id,
                         const std::map<std::string, int64_t>& routes) {
  json::Object counts;
  for (const auto& [k, v] : routes) counts[k] = v;
  json::Object r;
  r["product"] = ShownProduct();
  r["version"] = ShownVersion();
  r["world"] = std::string(CanonicalWorld());
  r["os"] = reportOS();
  r["arch"] = reportArch();
  r["install_id"] = id;
  r["event"] = event;
  r["uptime_s"] = uptimeSeconds;
  r["routes"] = std::move(counts);
  // Insertion order makes the assignments above fix the order of the keys, so moving one changes
  // the report. The routes come in key order, from the map.
  return json::ToString(r, {json::Order::Insertion, true});
}

void sendTamberReport(const std::string& endpoint, const std::string& event,
                      std::chrono::steady_clock::time_point start, const std::string& id,
                      const std::map<std::string, int64_t>& routes, std::chrono::milliseconds deadline) {
  if (endpoint.empty()) return;
  // The steady clock keeps the uptime right when the wall clock is set; the cast drops fractions,
  // so 59.9 seconds gives 59.
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  const std::string body = tamberReport(event, up, id, routes);
  HttpPost(endpoint, body,
           {{"Content-Type", "application/json"}, {"User-Agent", ShownProduct() + "/" + ShownVersion()}},
           deadline);
}

}  // namespace runtime
