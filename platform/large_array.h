// Large arrays that are filled once and read a few times within one call: their pages,
// fresh each call, are first touched by the filling. On Linux they are mapped on their
// own in huge pages where the system offers them (transparent huge pages on request),
// so that the first touches fault in pages of 2 MB instead of hundreds of 4 kB pages
// each; elsewhere, and for small arrays, they are plain heap arrays. The elements are
// not initialised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace brindle {

template <class T>
class LargeArray {
    static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                  "a large array's elements are never constructed");

public:
    LargeArray() = default;
    explicit LargeArray(std::size_t count) { allocate(count * sizeof(T)); }
    LargeArray(LargeArray&& other) noexcept { swap(other); }
    LargeArray& operator=(LargeArray&& other) noexcept
    {
        LargeArray(std::move(other)).swap(*this);
        return *this;
    }
    LargeArray(const LargeArray&) = delete;
    LargeArray& operator=(const LargeArray&) = delete;
    ~LargeArray() { release(); }

    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T* data() { return data_; }
    const T* data() const { return data_; }

private:
    static constexpr std::size_t kHugePage = std::size_t(2) << 20;

    void swap(LargeArray& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(mapped_, other.mapped_);
        std::swap(mappedBytes_, other.mappedBytes_);
    }

    void allocate(std::size_t bytes)
    {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
        // (Under the address sanitizer on the heap, where it sees reads past the end.)
        if (bytes >= kHugePage) {
            // A huge page's worth more, to start at a multiple of one; the rest unmapped.
            const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
            void* p = mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p != MAP_FAILED) {
                char* begin = static_cast<char*>(p);
                const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(begin);
                char* aligned = begin + (kHugePage - address % kHugePage) % kHugePage;
                if (aligned > begin) munmap(begin, aligned - begin);
                char* end = begin + rounded + kHugePage;
                if (end > aligned + rounded) munmap(aligned + rounded, end - (aligned + rounded));
                madvise(aligned, rounded, MADV_HUGEPAGE);  // a hint: without it, plain pages
                mapped_ = aligned;
                mappedBytes_ = rounded;
                data_ = reinterpret_cast<T*>(aligned);
                return;
            }
        }
#endif
        data_ = static_cast<T*>(::operator new(bytes > 0 ? bytes : 1));
    }

    void release()
    {
#if defined(__linux__)
        if (mapped_) {
            munmap(mapped_, mappedBytes_);
            return;
        }
#endif
        ::operator delete(data_);
    }

    T* data_ = nullptr;
    void* mapped_ = nullptr;  // the mapping, when the array has one of its own
    std::size_t mappedBytes_ = 0;
};

}  // namespace brindle
