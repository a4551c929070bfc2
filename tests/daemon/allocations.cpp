#include "allocations.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kav::daemon::testing {

thread_local long allocations_left = -1;

namespace {

thread_local std::int64_t heap_bytes = 0;

// Each block starts with its size, where a free can find it.
constexpr std::size_t header = alignof(std::max_align_t);

void* allocate(std::size_t size) {
  if (allocations_left == 0) throw std::bad_alloc();
  if (allocations_left > 0) --allocations_left;
  if (size > SIZE_MAX - header) throw std::bad_alloc();
  auto* block = static_cast<unsigned char*>(std::malloc(size + header));
  if (!block) throw std::bad_alloc();
  std::memcpy(block, &size, sizeof size);
  heap_bytes += static_cast<std::int64_t>(size);
  return block + header;
}

void release(void* p) noexcept {
  if (!p) return;
  unsigned char* block = static_cast<unsigned char*>(p) - header;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  heap_bytes -= static_cast<std::int64_t>(size);
  std::free(block);
}

}  // namespace

std::int64_t thread_heap_bytes() { return heap_bytes; }

}  // namespace kav::daemon::testing

using kav::daemon::testing::allocate;
using kav::daemon::testing::release;

// Every form is replaced, so that whatever frees memory frees what these allocated: a nothrow
// form left to the runtime would hand the replaced delete memory it did not allocate.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
