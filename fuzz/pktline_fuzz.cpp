// Fuzzes the reading of a git-receive-pack request body: pkt-lines, the ref
// commands, the optional gzip layer. Checks what must hold for any input:
// the payloads read back from their own encoding, commands carry two ids of
// 40 bytes, a refusal ends with a newline, and the pack is the body's tail.
#include "twin/gitpack.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  twin::PktLines pkts = twin::ReadPkts(body);
  if (pkts.ok()) {
    if (pkts.end > body.size()) __builtin_trap();
    std::string again;
    for (const std::string& p : pkts.payloads) again += twin::PktLine(p);
    again += twin::kPktFlush;
    twin::PktLines back = twin::ReadPkts(again);
    if (!back.ok() || back.payloads != pkts.payloads || back.end != again.size()) __builtin_trap();
  } else if (pkts.error.rfind("pkt-line: ", 0) != 0) {
    __builtin_trap();
  }

  twin::ReceivePackRequest req = twin::ReadReceivePack(body);
  if (!req.refusal.empty()) {
    if (req.refusal.back() != '\n' || req.probe) __builtin_trap();
  } else {
    for (const twin::PushCommand& c : req.commands)
      if (c.Old.size() != 40 || c.New.size() != 40 || c.Ref.empty()) __builtin_trap();
    if (req.pack.data() + req.pack.size() != body.data() + body.size()) __builtin_trap();
    if (req.probe != (req.commands.empty() && req.pack.empty())) __builtin_trap();
  }

  twin::Gunzipped g = twin::GunzipBody(body, 1 << 20);
  if (g.bytes.size() > (1u << 20) || (!g.gzip && !g.bytes.empty())) __builtin_trap();
  return 0;
}
