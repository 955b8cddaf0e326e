// Frame formatter: output buffer and header ring.
#pragma once

namespace tuvo::enc {

struct BitBuffer {
};

}  // namespace tuvo::enc
