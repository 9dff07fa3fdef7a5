// Allocation of large blocks backed by transparent huge pages where the kernel offers them on
// request. A relayed body of tens of megabytes lives in a few fresh blocks (the body, its base64
// text, the message being read); faulting them in 4 KiB at a time costs far more than filling
// them, and on virtual machines each fault is dearer still. Advising the block before its first
// touch lets the kernel map it in 2 MiB pages instead.
//
// Linked into the executables only (not the libraries), and left out of sanitizer builds, whose
// runtimes replace the allocator themselves.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Below this a block spans at most one whole huge page: not worth a system call.
constexpr std::size_t kAdviseFrom = std::size_t{4} << 20;

void* allocate(std::size_t n) {
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = std::malloc(n)) {
      if (n >= kAdviseFrom) {
        // Only the whole huge pages inside the block: its edges may share pages with other blocks.
        const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
        const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHugePage - 1);
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
      }
      return p;
    }
    const auto handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

// The standard operator delete frees with free(), which matches the malloc above; the array and
// nothrow forms of operator new call this one.
void* operator new(std::size_t n) { return allocate(n); }

#endif
