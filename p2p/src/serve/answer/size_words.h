// A size as a person reads it in a message: "512 bytes", "80 MiB",
// "1.5 GiB" (binary units, one decimal under ten, none from ten on).
#pragma once

#include <cstdint>
#include <string>

namespace qiv_p2p::serve {

std::string size_in_words(std::uint64_t bytes);

}  // namespace qiv_p2p::serve
