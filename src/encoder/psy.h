// Psychoacoustic model state.
#pragma once

namespace tuvo::enc {

struct PsyState {
};

}  // namespace tuvo::enc
