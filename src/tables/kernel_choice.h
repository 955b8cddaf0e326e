// The forms of a kernel table that this processor runs, slowest first, so the
// last is the one to use. The encoder and the decoder each keep one.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace tuvo {

template <class Table, std::size_t Capacity>
class KernelChoice {
public:
    void add(const Table& table) {
        if (count_ < Capacity) tables_[count_++] = table;
    }
    const Table& best() const { return tables_[count_ - 1]; }
    std::span<const Table> all() const { return {tables_.data(), count_}; }

private:
    std::array<Table, Capacity> tables_{};
    std::size_t count_ = 0;
};

}  // namespace tuvo
