// VBR info tag: seek table and tag frame.
#pragma once

namespace tuvo::enc {

struct VbrSeekTable {
};

}  // namespace tuvo::enc
