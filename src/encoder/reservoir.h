// Bit reservoir counters.
#pragma once

namespace tuvo::enc {

struct ReservoirState {
};

}  // namespace tuvo::enc
