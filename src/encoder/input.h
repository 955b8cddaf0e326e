// Input buffering, resampling and frame scheduling state.
#pragma once

namespace tuvo::enc {

struct InputState {
};

}  // namespace tuvo::enc
