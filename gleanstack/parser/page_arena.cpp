/*
 * Hands out memory by moving a cursor through malloc'd blocks, and gives it back only in bulk.
 * allocate() serves from the newest block in blocks_, which cursor_ and left_ describe; when that
 * is too full, grow() takes a block from spare_ or from the system and enter() makes it current.
 * reset() moves blocks to spare_ or frees them, so pointers handed out before it must no longer be
 * used.
 */
#include "gleanstack/parser/page_arena.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace gleanstack::parser::html {
namespace {

constexpr std::size_t kAlign = alignof(std::max_align_t);
constexpr std::size_t kFirstBlock = 64 * 1024;
constexpr std::size_t kLargestStep = 8 * 1024 * 1024;

// The mask works because an alignment is a power of two. With kAlign 16, 1 becomes 16, 16 stays
// and 17 becomes 32.
constexpr std::size_t round_up(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

}  // namespace

PageArena::~PageArena() {
  for (Block* list : {blocks_, spare_}) {
    while (list != nullptr) {
      Block* next = list->next;
      std::free(list);
      list = next;
    }
  }
}

void PageArena::reset() {
  // Blocks already spare count first, so spare_ as a whole stays within kKeptBytes after a reset.
  // A block that would pass the limit is freed, and only then does reserved_ drop.
  std::size_t kept = 0;
  for (Block* b = spare_; b != nullptr; b = b->next) kept += b->size;
  while (blocks_ != nullptr) {
    Block* next = blocks_->next;
    if (kept + blocks_->size <= kKeptBytes) {
      kept += blocks_->size;
      blocks_->next = spare_;
      spare_ = blocks_;
    } else {
      reserved_ -= blocks_->size;
      std::free(blocks_);
    }
    blocks_ = next;
  }
  // With left_ at 0 the next allocate() must go through grow(), as a rounded size is at least
  // kAlign.
  cursor_ = nullptr;
  left_ = 0;
}

void* PageArena::allocate(std::size_t size) {
  size = round_up(size == 0 ? 1 : size);
  if (size > left_) return grow(size);
  void* p = cursor_;
  cursor_ += size;
  left_ -= size;
  return p;
}

// Rounded up so that the bytes after the header keep the alignment malloc gave the block.
constexpr std::size_t kHeader = round_up(sizeof(void*) + sizeof(std::size_t));

void PageArena::enter(Block* b, std::size_t size) {
  static_assert(sizeof(Block) <= kHeader);
  b->next = blocks_;
  blocks_ = b;
  char* start = reinterpret_cast<char*>(b) + kHeader;
  cursor_ = start + size;
  left_ = b->size - kHeader - size;
}

void* PageArena::grow(std::size_t size) {
  // A kept block that is large enough first.
  for (Block** link = &spare_; *link != nullptr; link = &(*link)->next) {
    Block* b = *link;
    if (b->size - kHeader >= size) {
      *link = b->next;
      // The block is unlinked from spare_ before this call because enter() overwrites its next
      // pointer.
      enter(b, size);
      return reinterpret_cast<char*>(b) + kHeader;
    }
  }
  constexpr std::size_t header = kHeader;
  if (size > static_cast<std::size_t>(-1) / 2) throw std::bad_alloc();
  // Blocks double with the page, so a big page takes few of them.
  std::size_t block = std::clamp(reserved_, kFirstBlock, kLargestStep);
  // reserved_ sets the step: 0 or 64 KiB held gives a 64 KiB block, 128 KiB held gives 128 KiB, up
  // to 8 MiB. A request that does not fit the step gets a block of its own size plus the header.
  block = std::max(block, size + header);
  auto* b = static_cast<Block*>(std::malloc(block));
  if (b == nullptr) throw std::bad_alloc();
  b->size = block;
  reserved_ += block;
  enter(b, size);
  return reinterpret_cast<char*>(b) + header;
}

void* PageArena::allocate_for(void* arena, std::size_t size) {
  return static_cast<PageArena*>(arena)->allocate(size);
}

void PageArena::release_for(void*, void*) {}

}  // namespace gleanstack::parser::html
