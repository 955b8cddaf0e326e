// ReplayGain analysis.
#pragma once

namespace tuvo::enc {

struct ReplayGainState {
};

}  // namespace tuvo::enc
