// Polyphase filterbank and MDCT state.
#pragma once

namespace tuvo::enc {

struct FilterbankState {
};

}  // namespace tuvo::enc
