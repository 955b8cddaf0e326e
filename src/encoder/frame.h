// Per-frame encoder driver state.
#pragma once

namespace tuvo::enc {

struct FrameDriverState {
};

}  // namespace tuvo::enc
