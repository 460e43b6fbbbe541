// Large arrays that are filled once and read a few times within one call, their
// elements not initialised: heap arrays, whose pages are mostly the process's own from
// earlier calls. (Mappings of their own in transparent huge pages faulted in fewer
// pages, but on a virtual machine that hands free memory back to its host, a fresh
// huge page is often one the host took back, and its first touch then waits some
// milliseconds while the host maps it again: a run's interpolation took 4 to 17 ms
// longer in one call of two.)
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace brindle {

template <class T>
class LargeArray {
    static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                  "a large array's elements are never constructed");

public:
    LargeArray() = default;
    // Default-initialised elements: of these types, left as they are.
    explicit LargeArray(std::size_t count) : data_(new T[count > 0 ? count : 1]) {}

    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }

private:
    std::unique_ptr<T[]> data_;
};

}  // namespace brindle
