// ID3 tag settings.
#pragma once

namespace tuvo::enc {

struct TagSpec {
};

}  // namespace tuvo::enc
