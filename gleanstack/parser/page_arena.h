// Memory for the tree of one page: a bump allocator whose memory goes as a whole. Reset for the
// next page, it keeps its blocks (up to kKeptBytes), so page after page reuses the same memory.
#pragma once

#include <cstddef>

namespace gleanstack::parser::html {

class PageArena {
 public:
  PageArena() = default;
  ~PageArena();
  PageArena(const PageArena&) = delete;
  PageArena& operator=(const PageArena&) = delete;

  // `size` bytes aligned for any type; throws std::bad_alloc when the system has no more.
  void* allocate(std::size_t size);

  // Drops everything allocated; keeps blocks up to kKeptBytes for reuse.
  void reset();

  // Bytes taken from the system and held now.
  std::size_t reserved() const { return reserved_; }

  static constexpr std::size_t kKeptBytes = 64 * 1024 * 1024;

  // The C allocator form (userdata is the arena); freeing is a no-op.
  static void* allocate_for(void* arena, std::size_t size);
  static void release_for(void* arena, void* ptr);

 private:
  struct Block {
    Block* next;
    std::size_t size;
  };
  void* grow(std::size_t size);

  void enter(Block* b, std::size_t size);

  Block* blocks_ = nullptr;  // in use, newest first
  Block* spare_ = nullptr;   // kept by reset()
  char* cursor_ = nullptr;
  std::size_t left_ = 0;
  std::size_t reserved_ = 0;
};

}  // namespace gleanstack::parser::html
