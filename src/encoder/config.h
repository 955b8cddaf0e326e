// Derived working configuration (filled by enc_init_params).
#pragma once

namespace tuvo::enc {

struct ConfigState {
};

}  // namespace tuvo::enc
