/*
 * Holds the room and its outgrown mark in thread-local variables, which each AnswerRoom saves and
 * then puts back, so nested rooms must end in the reverse order of their making.
 */
#include "runtime/answer_room.hpp"

namespace runtime {

namespace {

thread_local uint64_t room = AnswerRoom::kUnbounded;
thread_local bool outgrown = false;

}  // namespace

AnswerRoom::AnswerRoom(uint64_t bytes) noexcept : saved_(room), savedOutgrown_(outgrown) {
  room = bytes;
  outgrown = false;
}

AnswerRoom::~AnswerRoom() {
  room = saved_;
  outgrown = savedOutgrown_;
}

bool AnswerRoom::Outgrown() const noexcept { return outgrown; }

uint64_t AnswerRoom::Left() noexcept { return room; }

void AnswerRoom::Outgrew() noexcept {
  // Outside a bounded room nothing is marked, though Stop still throws.
  if (room != kUnbounded) outgrown = true;
}

void AnswerRoom::Stop() {
  Outgrew();
  throw AnswerOutgrown{};
}

}  // namespace runtime
