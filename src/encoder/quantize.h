// Quantization support: granule records, band tables, noise measurement.
#pragma once

namespace tuvo::enc {

struct QuantState {
};

}  // namespace tuvo::enc
