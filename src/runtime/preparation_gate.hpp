// Turns to prepare request bodies (parse and check a document before the
// server lock): only a few at once, about one a core, so that a burst of
// bodies never holds more prepared forms (several times their text) than
// that. A turn is held until the request is done with its prepared form;
// the others wait for one. When the last turn of a burst ends and enough
// was prepared since, the memory the allocator keeps free goes back to the
// system.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace runtime {

class PreparationGate {
 public:
  // `turns` at once (at least one); the free memory is returned once bodies
  // of `trimAfterBytes` or more were prepared since it last was.
  PreparationGate(size_t turns, size_t trimAfterBytes);
  PreparationGate(const PreparationGate&) = delete;
  PreparationGate& operator=(const PreparationGate&) = delete;

  // About one turn a core, a few at least.
  static size_t DefaultTurns();

  // A turn while it lives; an empty one holds nothing.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Turn& operator=(Turn&& o) noexcept;
    ~Turn() { end(); }

   private:
    friend class PreparationGate;
    explicit Turn(PreparationGate* g) : gate_(g) {}
    void end() noexcept;
    PreparationGate* gate_ = nullptr;
  };

  // Waits for a turn to prepare a body of `bytes`.
  Turn Enter(size_t bytes);
  // How many turns are held, and how many callers wait for one, now.
  size_t Held() const;
  size_t Waiting() const;

 private:
  void leave() noexcept;

  const size_t turns_;
  const size_t trimAfter_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0;
  size_t waiting_ = 0;
  size_t sinceTrim_ = 0;  // body bytes prepared since the memory was last returned
};

}  // namespace runtime
