// Storage for large values built in one go (bulk_storage.hpp).
#include "json/bulk_storage.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

namespace json {

namespace {

// Blocks are whole huge pages: a block that is not aligned to one cannot be
// backed by them.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLargestBlock = std::size_t{32} << 20;

bool defaultAligned(std::size_t align) { return align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__; }

void* heapAllocate(std::size_t n, std::size_t align) {
  return defaultAligned(align) ? ::operator new(n) : ::operator new(n, std::align_val_t(align));
}

void heapFree(void* p, std::size_t align) {
  if (defaultAligned(align)) ::operator delete(p);
  else ::operator delete(p, std::align_val_t(align));
}

}  // namespace

struct BulkStorage::Blocks {
  struct Block {
    char* begin;
    std::size_t size;
  };
  explicit Blocks(const Options& o) : heapLeft(o.fromHeap), holding(o.holding) {}
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;
  ~Blocks() {
    for (const Block& b : blocks) munmap(b.begin, b.size);
    if (holding && !blocks.empty()) holding->fetch_sub(1);
  }

  std::vector<Block> blocks;  // changed only while filling
  std::size_t mapped = 0;     // what they hold together
  char* next = nullptr;       // the free room of the current block
  char* end = nullptr;
  std::size_t heapLeft;  // what values may still ask of the heap before the blocks
  std::atomic<std::size_t>* const holding;
  std::atomic<bool> sealed{false};

  void* newBlock(std::size_t size) {
    size = (size + kHugePage - 1) & ~(kHugePage - 1);
    blocks.reserve(blocks.size() + 1);  // before the mapping: nothing to undo if it throws
    void* mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    // Keep the aligned middle of the mapping, hand back its two ends.
    char* const raw = static_cast<char*>(mapped);
    char* const begin =
        reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1));
    if (begin > raw) munmap(raw, static_cast<std::size_t>(begin - raw));
    if (const auto tail = static_cast<std::size_t>(raw + size + kHugePage - (begin + size))) munmap(begin + size, tail);
    madvise(begin, size, MADV_HUGEPAGE);  // a hint: refused quietly where not supported
    if (holding && blocks.empty()) holding->fetch_add(1);
    blocks.push_back({begin, size});
    this->mapped += size;
    return begin;
  }

  bool holds(const void* p) const {
    const char* c = static_cast<const char*>(p);
    for (const Block& b : blocks)
      if (c >= b.begin && c < b.begin + b.size) return true;
    return false;
  }

  void* allocate(std::size_t n, std::size_t align) {
    if (sealed.load(std::memory_order_acquire)) return heapAllocate(n, align);
    if (n <= heapLeft && blocks.empty()) {
      heapLeft -= n;
      return heapAllocate(n, align);
    }
    heapLeft = 0;
    const uintptr_t at = (reinterpret_cast<uintptr_t>(next) + align - 1) & ~(uintptr_t{align} - 1);
    if (next && at + n <= reinterpret_cast<uintptr_t>(end)) {
      next = reinterpret_cast<char*>(at + n);
      return reinterpret_cast<void*>(at);
    }
    // As large as all blocks before it: a storage's blocks are few, and it
    // holds at most about twice what its values use.
    const std::size_t size = std::min(kLargestBlock, std::max(kHugePage, mapped));
    // A large value gets a block of its own; the current block keeps its room.
    if (n > size / 4) return newBlock(n);
    char* const b = static_cast<char*>(newBlock(size));
    next = b + n;
    end = b + size;
    return b;
  }

  void deallocate(void* p, std::size_t align) {
    if (holds(p)) return;  // a block's room is never reused
    heapFree(p, align);
  }
};

namespace {

// The memory resource the values see; the blocks live as long as it or the
// handle that seals them.
class BlocksResource final : public boost::json::memory_resource {
 public:
  explicit BlocksResource(std::shared_ptr<BulkStorage::Blocks> blocks) : blocks_(std::move(blocks)) {}

 private:
  void* do_allocate(std::size_t n, std::size_t align) override { return blocks_->allocate(n, align); }
  void do_deallocate(void* p, std::size_t, std::size_t align) override { blocks_->deallocate(p, align); }
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  std::shared_ptr<BulkStorage::Blocks> blocks_;
};

}  // namespace

BulkStorage::BulkStorage(const Options& options)
    : blocks_(std::make_shared<Blocks>(options)),
      storage_(boost::json::make_shared_resource<BlocksResource>(blocks_)) {}

void BulkStorage::Seal() { blocks_->sealed.store(true, std::memory_order_release); }

}  // namespace json
