// Table of the fast logarithm.
#include "fast_log.h"

#include <cmath>

namespace tuvo::enc {

std::array<float, kFastLogSize> fast_log_table{};

void fast_log_init() {
    static const bool filled = [] {
        for (int j = 0; j < kFastLogSize; ++j)
            fast_log_table[j] = static_cast<float>(std::log(1.0 + j / 512.0) / std::log(2.0));
        return true;
    }();
    (void)filled;
}

}  // namespace tuvo::enc
