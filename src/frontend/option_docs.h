// The manual page and the bash completion, made from the option table (the
// build runs tuvo_docgen to write them; see doc/CMakeLists.txt).
#pragma once

#include <string>

namespace tuvo::fe {

// tuvo.1 in mdoc(7).
std::string man_page();

// A bash completion script that defines _tuvo and registers it for tuvo.
std::string bash_completion();

}  // namespace tuvo::fe
